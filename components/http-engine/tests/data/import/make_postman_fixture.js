// Writes the Postman v2.1 collection the import tests read, built with Postman's collection
// SDK: folders (one nested), auth inherited from the collection and a folder, scripts, every
// body mode and form-data files.
// Usage: NODE_PATH=<node_modules> node make_postman_fixture.js > postman_collection.json
'use strict';
const sdk = require('postman-collection');

const collection = new sdk.Collection({
  info: { id: '5d7f6a1c-0000-4000-8000-000000000001', name: 'Fixture Pets', description: 'Made by the SDK' },
  auth: { type: 'bearer', bearer: [{ key: 'token', value: '{{token}}', type: 'string' }] },
  variable: [{ key: 'base', value: 'http://127.0.0.1:9' }, { key: 'token', value: 'secret' }],
  event: [{ listen: 'prerequest', script: { id: 'script-collection-pre', exec: ['pm.environment.set("t", Date.now());'] } }],
});

function request(name, method, path, body, extra = {}) {
  return new sdk.Item({
    id: `item-${name.toLowerCase().replace(/[^a-z]+/g, '-')}`,
    name,
    request: Object.assign({ method, url: `{{base}}${path}`, body }, extra),
  });
}

const pets = new sdk.ItemGroup({
  id: 'folder-pets',
  name: 'Pets',
  auth: { type: 'basic', basic: [{ key: 'username', value: 'ann' }, { key: 'password', value: 'pw' }] },
});
pets.items.add(request('List pets', 'GET', '/pets?limit=10', undefined, {
  header: [{ key: 'Accept', value: 'application/json' }, { key: 'X-Off', value: '1', disabled: true }],
}));
pets.items.add(request('Create pet', 'POST', '/pets',
  { mode: 'raw', raw: '{"name":"Tom"}', options: { raw: { language: 'json' } } }));
pets.items.add(request('Note', 'PUT', '/pets/1/note', { mode: 'raw', raw: 'plain words' }));

const uploads = new sdk.ItemGroup({ id: 'folder-uploads', name: 'Uploads' });
uploads.items.add(request('Form upload', 'POST', '/upload', {
  mode: 'formdata',
  formdata: [
    { key: 'caption', value: 'cat', type: 'text' },
    { key: 'photo', src: '/tmp/cat.png', type: 'file' },
  ],
}));
uploads.items.add(request('Binary upload', 'POST', '/upload/raw', { mode: 'file', file: { src: '/tmp/cat.png' } }));
pets.items.add(uploads);

const login = request('Login', 'POST', '/login', {
  mode: 'urlencoded',
  urlencoded: [{ key: 'user', value: 'ann' }, { key: 'password', value: 'pw' }],
}, { auth: { type: 'noauth' } });
login.events.add(new sdk.Event({ listen: 'test', script: { id: 'script-login-test', exec: ['pm.test("ok", () => pm.response.to.be.ok);'] } }));

collection.items.add(pets);
collection.items.add(login);
collection.items.add(request('Search', 'POST', '/graphql', {
  mode: 'graphql', graphql: { query: '{ pets { name } }', variables: '{}' },
}));

process.stdout.write(JSON.stringify(collection.toJSON(), null, 2) + '\n');
