// Writes the Petstore description the import tests read, as JSON or as block-style YAML.
// Usage: node make_petstore.js json|yaml > petstore.<ext>
'use strict';

const petstore = {
  openapi: '3.0.3',
  info: { title: 'Petstore', version: '1.0.0', license: { name: 'MIT' } },
  servers: [{ url: 'http://127.0.0.1:9/v1' }],
  tags: [{ name: 'pets', description: 'Everything about pets' }],
  paths: {
    '/pets': {
      get: {
        summary: 'List all pets',
        operationId: 'listPets',
        tags: ['pets'],
        parameters: [{ $ref: '#/components/parameters/Limit' }],
        responses: {
          200: {
            description: 'A paged array of pets',
            headers: { 'x-next': { description: 'Next page', schema: { type: 'string' } } },
            content: { 'application/json': { schema: { $ref: '#/components/schemas/Pets' } } },
          },
          default: { $ref: '#/components/responses/Error' },
        },
      },
      post: {
        summary: 'Create a pet',
        operationId: 'createPets',
        tags: ['pets'],
        requestBody: { $ref: '#/components/requestBodies/Pet' },
        responses: { 201: { description: 'Null response' }, default: { $ref: '#/components/responses/Error' } },
      },
    },
    '/pets/{petId}': {
      parameters: [{ $ref: '#/components/parameters/PetId' }],
      get: {
        summary: 'Info for a specific pet',
        operationId: 'showPetById',
        tags: ['pets'],
        parameters: [{ name: 'X-Request-Id', in: 'header', schema: { type: 'string', example: 'r-1' } }],
        responses: {
          200: {
            description: 'Expected response to a valid request',
            content: { 'application/json': { schema: { $ref: '#/components/schemas/Pet' } } },
          },
          default: { $ref: '#/components/responses/Error' },
        },
      },
    },
  },
  components: {
    parameters: {
      Limit: {
        name: 'limit', in: 'query', description: 'How many items to return at one time (max 100)',
        required: false, schema: { $ref: '#/components/schemas/Limit' },
      },
      PetId: {
        name: 'petId', in: 'path', required: true, description: 'The id of the pet to retrieve',
        schema: { type: 'string' },
      },
    },
    requestBodies: {
      Pet: {
        required: true,
        content: { 'application/json': { schema: { $ref: '#/components/schemas/Pet' }, example: { id: 1, name: 'Tom' } } },
      },
    },
    responses: {
      Error: {
        description: 'unexpected error',
        content: { 'application/json': { schema: { $ref: '#/components/schemas/Error' } } },
      },
    },
    schemas: {
      Limit: { type: 'integer', maximum: 100, format: 'int32', example: 20 },
      Pet: {
        type: 'object', required: ['id', 'name'],
        properties: { id: { type: 'integer', format: 'int64' }, name: { type: 'string' }, tag: { type: 'string' } },
      },
      Pets: { type: 'array', maxItems: 100, items: { $ref: '#/components/schemas/Pet' } },
      Error: {
        type: 'object', required: ['code', 'message'],
        properties: { code: { type: 'integer', format: 'int32' }, message: { type: 'string' } },
      },
    },
  },
};

// Block-style YAML of plain JSON data; strings are written as JSON (double-quoted) scalars.
function yaml(value, indent) {
  const pad = ' '.repeat(indent);
  const scalar = (v) => (typeof v === 'string' ? JSON.stringify(v) : String(v));
  const isEmpty = (v) => typeof v === 'object' && v !== null && Object.keys(v).length === 0;
  const child = (v) => {
    if (typeof v !== 'object' || v === null) return ' ' + scalar(v) + '\n';
    if (isEmpty(v)) return Array.isArray(v) ? ' []\n' : ' {}\n';
    return '\n' + yaml(v, indent + 2);
  };
  let out = '';
  if (Array.isArray(value)) {
    for (const v of value) out += `${pad}-${child(v)}`;
  } else {
    for (const [k, v] of Object.entries(value)) out += `${pad}${JSON.stringify(k)}:${child(v)}`;
  }
  return out;
}

const form = process.argv[2];
process.stdout.write(form === 'yaml' ? yaml(petstore, 0) : JSON.stringify(petstore, null, 2) + '\n');
