#!/usr/bin/env python3
"""Journeys of the settings through the real window: a workspace exported encrypted and
imported as a new one (rows read with sqlite3, secrets with secret-tool), the MCP entries of
the assistants written into a temporary home and read back, the about and health panes,
telemetry consent kept across a reload, updates and diagnostics.

Usage: journeys_settings.py <ostrel> <page build folder> <folder of its .br files> <screenshot folder>
"""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import tomllib

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import harness
from harness import (Program, button, check, click, find, find_all, journey_args, menu_pick, run_journeys,
                     settings_section, tc, text_of, verdict)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))

PASSWORD = "long enough bundle password"
DB_PASSWORD = "pg-Secret-7731"
VARIABLE_SECRET = "var-secret-5520"

CODEX_CONFIG = """# my codex settings
model = "o3"  # keep this comment

[mcp_servers.other]
command = "/usr/bin/other-server"
args = ["--flag"]
"""

CURSOR_CONFIG = {"mcpServers": {"other": {"command": "/usr/bin/other", "args": []}}, "theme": "dark"}


# ---- the page ----

def enabled(p, css):
    return p.wait_for("%s enabled" % css, lambda: find(p, css).is_enabled() and find(p, css))


def type_into(p, css, text):
    field = find(p, css)
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(text)
    # Keys reach the page after the driver has answered: wait until all of them have landed.
    p.wait_for("the typed value", lambda: field.get_attribute("value") == text, 10)


def palette_run(p, title):
    p.driver.find_element(By.CSS_SELECTOR, "body").send_keys(Keys.CONTROL, "k")
    field = find(p, ".palette-input")
    field.send_keys(title)
    p.wait_for("the palette entry %s" % title,
               lambda: any(tc(e) == title for e in find_all(p, ".palette-item-selected .palette-title")))
    field.send_keys(Keys.ENTER)


def ok(reply, what):
    check(reply.get("ok") is True, "%s failed: %r" % (what, reply))
    return reply["value"]


def wait_loaded(p):
    p.wait_visible()
    p.wait_for("the active workspace", lambda: text_of(p, "#status-workspace") not in ("", "No workspace"))


# ---- the stored rows and secrets ----

class Rows(harness.Rows):
    def setting(self, key):
        got = self.cli("SELECT value FROM app_settings WHERE key = '%s'" % key)
        return got[0]["value"] if got else None


def keychain(account):
    out = subprocess.run(["secret-tool", "lookup", "service", "ostrel", "account", account], capture_output=True, text=True)
    return out.stdout if out.returncode == 0 else None


# ---- steps ----

def fill_source_workspace(p):
    """A workspace with a request, a database connection with a password, and a secret variable."""
    ws = ok(p.invoke("workspace_create", {"name": "Bundle Source", "environmentType": None, "mcpPolicy": None}), "workspace_create")
    wid = ws["id"]
    ok(p.invoke("workspace_variables_replace", {"workspaceId": wid, "variables": [
        {"key": "baseUrl", "value": "http://127.0.0.1:9", "isSecret": False},
        {"key": "apiKey", "value": VARIABLE_SECRET, "isSecret": True},
    ]}), "workspace_variables_replace")
    collection = ok(p.invoke("api_collection_create", {"workspaceId": wid, "name": "Orders API"}), "api_collection_create")
    for name, method in (("List orders", "GET"), ("Create order", "POST")):
        ok(p.invoke("api_request_save", {"input": {
            "workspaceId": wid, "name": name, "collectionId": collection["id"], "method": method,
            "url": "{{baseUrl}}/orders", "headers": [], "query": [], "bodyKind": "json"}}), "api_request_save")
    connection = ok(p.invoke("database_connection_save", {"input": {
        "workspaceId": wid, "name": "Orders DB", "driver": "postgres", "host": "127.0.0.1", "port": 5432,
        "database": "orders", "username": "app", "sslMode": "disable", "readOnly": False}, "secret": DB_PASSWORD}),
        "database_connection_save")
    check(connection.get("credentialRef"), "the connection has no credential: %r" % connection)
    p.driver.refresh()
    wait_loaded(p)
    return ws, connection


def step_export_encrypted(p, rows, bundle_path):
    ws, connection = fill_source_workspace(p)
    check(keychain(connection["credentialRef"]) == DB_PASSWORD, "the source password is not in the keychain")
    menu_pick(p, "workspace-switcher", "Bundle Source")
    p.wait_for("Bundle Source active", lambda: text_of(p, "#status-workspace") == "Bundle Source")
    menu_pick(p, "workspace-switcher", "Export workspace…")
    find(p, "#bundle-password")
    # The plain file says what it leaves out.
    find(p, "#bundle-kind-plain").click()
    note = text_of(p, "#bundle-plain-note")
    for words in ("credentials", "secret workspace and environment variables", "written as <redacted>"):
        check(words in note, "the plain note does not mention %r: %r" % (words, note))
    p.shots("export-plain")
    find(p, "#bundle-kind-encrypted").click()
    # A mismatched confirmation is refused beside the fields; nothing is written.
    type_into(p, "#bundle-password", PASSWORD)
    type_into(p, "#bundle-password-confirm", PASSWORD + "x")
    find(p, "#bundle-export").click()
    check("differ" in text_of(p, "#bundle-password-problem"), "no mismatch message")
    check(not os.path.exists(bundle_path), "a file was written despite the mismatch")
    p.shots("export-mismatch")
    type_into(p, "#bundle-password-confirm", PASSWORD)
    find(p, "#bundle-export").click()
    p.wait_for("the export result", lambda: "exported" in text_of(p, "#bundle-export-result"), timeout=60)
    p.shots("export-done")
    mode = stat.S_IMODE(os.stat(bundle_path).st_mode)
    check(mode == 0o600, "the bundle file has mode %o" % mode)
    with open(bundle_path) as f:
        text = f.read()
    check(json.loads(text).get("format") == "ostrel-workspace-encrypted", "the file is not an encrypted bundle")
    for secret in (DB_PASSWORD, VARIABLE_SECRET, "Orders API"):
        check(secret not in text, "the encrypted file shows %r" % secret)
    print("exported %d bytes, mode %o" % (len(text), mode))
    return ws, connection


def step_import_encrypted(p, rows, source, connection):
    palette_run(p, "Import workspace…")
    click(p, "Choose a bundle file…")
    find(p, "#bundle-unlock-password")
    p.shots("import-locked")
    # A wrong password is said plainly where the person typed it.
    type_into(p, "#bundle-unlock-password", "not the right password")
    enabled(p, "#bundle-unlock").click()
    p.wait_for("the wrong password message", lambda: "password is wrong" in text_of(p, "#bundle-import-error"), timeout=60)
    p.shots("import-wrong-password")
    type_into(p, "#bundle-unlock-password", PASSWORD)
    enabled(p, "#bundle-unlock").click()
    find(p, "#bundle-preview", timeout=60)
    counts = {e.get_attribute("data-count"): int(tc(e).split()[0]) for e in find_all(p, ".bundle-counts li")}
    check(counts.get("requests") == 2 and counts.get("connections") == 1 and counts.get("collections") == 1,
          "preview counts: %r" % counts)
    check(counts.get("credentials", 0) >= 2, "the backup carries no secrets: %r" % counts)
    # The carried credentials need nothing from the person.
    check("Nothing needs setting up again" in text_of(p, "#bundle-preview"), "the preview asks to set up: %r" % text_of(p, "#bundle-preview"))
    # The source still exists, so the proposed name is a copy name.
    proposed = find(p, "#bundle-name").get_attribute("value")
    check(proposed.startswith("Bundle Source") and proposed != "Bundle Source", "proposed name: %r" % proposed)
    type_into(p, "#bundle-name", "Restored")
    p.shots("import-preview")
    find(p, "#bundle-import").click()
    p.wait_for("the import result", lambda: "Imported as Restored" in text_of(p, "#bundle-import-result"), timeout=60)
    p.shots("import-done")

    new = rows.cli("SELECT id FROM workspaces WHERE name = 'Restored' AND deleted_at IS NULL")
    check(len(new) == 1, "workspace rows named Restored: %r" % new)
    wid = new[0]["id"]
    requests = rows.cli("SELECT name, method, url FROM api_requests WHERE workspace_id = '%s' AND deleted_at IS NULL ORDER BY name" % wid)
    check([r["name"] for r in requests] == ["Create order", "List orders"], "imported requests: %r" % requests)
    check(all(r["url"] == "{{baseUrl}}/orders" for r in requests), "imported urls: %r" % requests)
    conns = rows.cli("SELECT c.id, c.name, c.host, c.credential_ref, d.username FROM connections c "
                     "JOIN database_connections d ON d.connection_id = c.id WHERE c.workspace_id = '%s' AND c.deleted_at IS NULL" % wid)
    check(len(conns) == 1 and conns[0]["name"] == "Orders DB" and conns[0]["username"] == "app", "imported connections: %r" % conns)
    ref = conns[0]["credential_ref"]
    check(ref and ref != connection["credentialRef"], "the imported connection shares the source's credential: %r" % ref)
    check(keychain(ref) == DB_PASSWORD, "secret-tool finds %r for the imported credential" % keychain(ref))
    variables = rows.cli("SELECT key, value, is_secret FROM workspace_variables WHERE workspace_id = '%s' AND deleted_at IS NULL ORDER BY key" % wid)
    secret = [v for v in variables if v["key"] == "apiKey"]
    check(len(secret) == 1 and secret[0]["is_secret"] == 1, "imported variables: %r" % variables)
    stored = secret[0]["value"]
    restored = stored if VARIABLE_SECRET in stored else keychain(stored.split("@ostrel-secret:")[-1])
    check(restored == VARIABLE_SECRET, "the secret variable came back as %r (stored %r)" % (restored, stored))

    # The person finds the requests in the new workspace.
    click(p, "Open Restored")
    p.wait_for("Restored active", lambda: text_of(p, "#status-workspace") == "Restored")
    p.wait_for("the imported collection in the sidebar", lambda: "Orders API" in text_of(p, ".sidebar"), timeout=30)
    p.shots("import-opened")


def step_plain_import_with_paths(p, rows, work, bundle_path):
    """A plain export keeps a SQLite file's path; on "another machine" the folder is mapped."""
    machine_a = os.path.join(work, "machine-a")
    machine_b = os.path.join(work, "machine-b")
    os.makedirs(os.path.join(machine_a, "data"))
    db_file = os.path.join(machine_a, "data", "orders.db")
    subprocess.run(["sqlite3", db_file, "CREATE TABLE orders (id INTEGER PRIMARY KEY);"], check=True)
    ws = ok(p.invoke("workspace_create", {"name": "Local Files", "environmentType": None, "mcpPolicy": None}), "workspace_create")
    wid = ws["id"]
    ok(p.invoke("workspace_variables_replace", {"workspaceId": wid, "variables": [
        {"key": "apiKey", "value": VARIABLE_SECRET, "isSecret": True}]}), "workspace_variables_replace")
    ok(p.invoke("database_connection_save", {"input": {
        "workspaceId": wid, "name": "Local orders", "driver": "sqlite", "sqlitePath": db_file, "readOnly": False},
        "secret": None}), "database_connection_save sqlite")
    ok(p.invoke("database_connection_save", {"input": {
        "workspaceId": wid, "name": "Remote DB", "driver": "postgres", "host": "127.0.0.1", "port": 5432,
        "database": "orders", "username": "app", "sslMode": "disable", "readOnly": False}, "secret": DB_PASSWORD}),
        "database_connection_save postgres")
    p.driver.refresh()
    wait_loaded(p)
    menu_pick(p, "workspace-switcher", "Local Files")
    p.wait_for("Local Files active", lambda: text_of(p, "#status-workspace") == "Local Files")
    palette_run(p, "Export workspace…")
    find(p, "#bundle-kind-plain").click()
    find(p, "#bundle-keep-paths").click()
    find(p, "#bundle-export").click()
    p.wait_for("the plain export", lambda: text_of(p, "#bundle-export-result").startswith("Local Files is exported"), timeout=60)
    with open(bundle_path) as f:
        text = f.read()
    for secret in (DB_PASSWORD, VARIABLE_SECRET):
        check(secret not in text, "the plain file holds %r" % secret)
    check(db_file in text, "the plain file lost the kept SQLite path")
    # The other machine keeps the file elsewhere.
    shutil.move(machine_a, machine_b)

    settings_section(p, "Import workspace")
    click(p, "Choose a bundle file…")
    find(p, "#bundle-preview", timeout=60)
    todo = text_of(p, "#bundle-preview table[aria-label='To set up after the import']")
    for words in ("Remote DB", "credential", "apiKey", "Secret value"):
        check(words in todo, "the preview's to-do list lacks %r: %r" % (words, todo))
    files = text_of(p, "table[aria-label='Local files']")
    check("Local orders" in files and "Not checked yet" in files, "local files before the check: %r" % files)
    click(p, "Add mapping")
    type_into(p, "input[aria-label='Folder in the file']", machine_a)
    type_into(p, "input[aria-label='Folder on this machine']", machine_b)
    find(p, "#bundle-check-paths").click()
    p.wait_for("the path found", lambda: "Found on this machine" in text_of(p, "table[aria-label='Local files']"), timeout=60)
    p.shots("import-plain-preview")
    find(p, "#bundle-import").click()
    p.wait_for("the import result", lambda: "Imported as Local Files" in text_of(p, "#bundle-import-result"), timeout=60)
    check("Remote DB" in text_of(p, "#bundle-import-result"), "the result does not say what is left to set up")
    p.shots("import-plain-done")
    name = text_of(p, "#bundle-import-result strong")
    new = rows.cli("SELECT id FROM workspaces WHERE name = '%s' AND deleted_at IS NULL" % name.replace("'", "''"))
    check(len(new) == 1, "imported workspace rows: %r" % new)
    conns = rows.cli("SELECT c.name, c.credential_ref, d.config_json FROM connections c JOIN database_connections d "
                     "ON d.connection_id = c.id WHERE c.workspace_id = '%s' AND c.deleted_at IS NULL ORDER BY c.name" % new[0]["id"])
    check([c["name"] for c in conns] == ["Local orders", "Remote DB"], "imported connections: %r" % conns)
    mapped = os.path.join(machine_b, "data", "orders.db")
    check(mapped in conns[0]["config_json"] and machine_a not in conns[0]["config_json"],
          "the SQLite path was not mapped: %r" % conns[0])
    check(not conns[1]["credential_ref"] or keychain(conns[1]["credential_ref"]) in (None, ""),
          "a plain import restored a password: %r" % conns[1])


def step_mcp_clients(p, home, server_path):
    find(p, "#open-settings").click()
    settings_section(p, "MCP clients")
    p.wait_for("both statuses", lambda: len(find_all(p, ".settings-card .state-badge")) == 2)
    check(text_of(p, "#mcp-codex .state-badge") == "Not configured", "codex state: %r" % text_of(p, "#mcp-codex"))
    check(os.path.join(home, ".codex", "config.toml") in text_of(p, "#mcp-codex"), "codex path not shown")
    # The server's path as a person reads it: the build tree's "desktop/../mcp" folded.
    shown = p.wait_for("the server's path", lambda: text_of(p, "#settings-mcp p .mono"))
    check(shown == server_path, "server path shown as %r, not %r" % (shown, server_path))
    p.shots("mcp-before")
    # Each assistant's button is named for what it configures.
    for client, name in (("codex", "Codex"), ("cursor", "Cursor")):
        button(p, "Configure " + name, "#mcp-" + client).click()
        p.wait_for("%s configured" % client, lambda: text_of(p, "#mcp-%s .state-badge" % client) == "Configured")
        button(p, "Configure %s again" % name, "#mcp-" + client)
    p.shots("mcp-configured")

    toml_path = os.path.join(home, ".codex", "config.toml")
    with open(toml_path) as f:
        text = f.read()
    check(text.startswith(CODEX_CONFIG), "the untouched lines of config.toml changed:\n%s" % text)
    doc = tomllib.loads(text)
    same = lambda a, b: os.path.realpath(a) == os.path.realpath(b)
    check(same(doc["mcp_servers"]["ostrel"]["command"], server_path), "codex entry: %r" % doc["mcp_servers"])
    check(doc["mcp_servers"]["other"] == {"command": "/usr/bin/other-server", "args": ["--flag"]}, "the other server changed")
    check(doc["model"] == "o3", "model changed")
    with open(os.path.join(home, ".cursor", "mcp.json")) as f:
        cursor = json.load(f)
    check(same(cursor["mcpServers"]["ostrel"]["command"], server_path), "cursor entry: %r" % cursor)
    check(cursor["mcpServers"]["other"] == CURSOR_CONFIG["mcpServers"]["other"] and cursor["theme"] == "dark", "cursor file: %r" % cursor)
    check(os.path.exists(toml_path + ".bak"), "no .bak beside config.toml")
    # The state is read from the files again on a new visit.
    p.driver.refresh()
    wait_loaded(p)
    find(p, "#open-settings").click()
    p.wait_for("configured after reload", lambda: text_of(p, "#mcp-cursor .state-badge") == "Configured")


def step_about_and_health(p):
    settings_section(p, "About and health")
    version = re.search(r"project\(ostrel VERSION ([0-9.]+)", open(os.path.join(ROOT, "CMakeLists.txt")).read()).group(1)
    p.wait_for("the version", lambda: text_of(p, "#about-version") == version)
    rows = p.wait_for("the health rows", lambda: p.driver.execute_script(
        "return [...document.querySelectorAll('#health-list .health-row')].map((r) => [...r.children].map((c) => c.textContent));"))
    check(rows == [["Ready", "Local storage"], ["Ready", "Command bus"]], "health rows: %r" % rows)
    p.shots("about-health")


def step_telemetry_notice(p, rows):
    """The first start shows the notice until it is answered; nothing is recorded before."""
    banner = find(p, "#telemetry-banner")
    check("anonymous" in tc(banner), "the notice: %r" % tc(banner))
    check(rows.setting("telemetry.first_notice_shown") is None, "the notice counts as shown before it was answered")
    check(rows.setting("telemetry.last_successful_active_utc_date") is None, "a ping was recorded before the notice")
    p.shots("telemetry-notice")
    click(p, "OK", "#telemetry-banner")
    p.wait_for("the notice marked", lambda: rows.setting("telemetry.first_notice_shown") == "true")
    check(not find_all(p, "#telemetry-banner"), "the notice stays after OK")
    check(rows.setting("telemetry.enabled") in (None, "true"), "OK turned telemetry off")


def step_telemetry(p, rows):
    settings_section(p, "Telemetry")
    box = find(p, "#telemetry-enabled")
    check(box.is_selected(), "telemetry starts enabled")
    check(not find_all(p, ".telemetry-notice button"), "the pane asks for the notice again")
    p.shots("telemetry-on")
    find(p, "#telemetry-enabled").click()
    p.wait_for("telemetry off stored", lambda: rows.setting("telemetry.enabled") == "false")
    check("off" in text_of(p, "#telemetry-state"), "state text: %r" % text_of(p, "#telemetry-state"))
    p.driver.refresh()
    wait_loaded(p)
    palette_run(p, "Settings")
    settings_section(p, "Telemetry")
    p.wait_for("the checkbox after reload", lambda: find_all(p, "#telemetry-enabled"))
    check(not find(p, "#telemetry-enabled").is_selected(), "telemetry shows on after a reload")
    check(not find_all(p, "#telemetry-banner"), "the notice comes back after a reload")
    p.shots("telemetry-off")
    find(p, "#telemetry-enabled").click()
    p.wait_for("telemetry on stored", lambda: rows.setting("telemetry.enabled") == "true")


def step_updates_and_diagnostics(p, data, binary):
    # The release feed is a build setting that points outside; the journey does not check it.
    # A build without the feed or its release key says that updates are not available, and
    # shows neither a feed nor a check that could only fail.
    described = os.path.join(data, "..", "build-metadata.json")
    subprocess.run([binary, "--write-build-metadata", os.path.abspath(described)], check=True)
    with open(described) as f:
        updates = json.load(f)["updaterEnabled"]
    settings_section(p, "Updates")
    p.wait_for("the running version", lambda: text_of(p, "#update-current"))
    if not updates:
        p.wait_for("updates not available", lambda: find_all(p, "#updates-unavailable"))
        check(text_of(p, "#updates-unavailable") == "Updates are not available in this build.",
              "the updates screen says %r" % text_of(p, "#updates-unavailable"))
        pane = text_of(p, "#settings-updates")
        check("Release feed" not in pane and "Check for updates" not in pane,
              "the updates screen of a build without updates shows: %r" % pane)
    p.shots("updates")
    settings_section(p, "Diagnostics and logs")
    click(p, "Export diagnostics bundle")
    p.wait_for("the bundle result", lambda: "Bundle written" in text_of(p, "#diagnostics-result"), timeout=60)
    manifest = find_all(p, "#diagnostics-result dd")[1].get_attribute("textContent")
    check(os.path.isfile(manifest), "the manifest %s is missing" % manifest)
    with open(manifest) as f:
        json.load(f)
    p.shots("diagnostics")


def main():
    binary, _dist, _br_dir, shots = journey_args(fresh=True)
    for tool in ("sqlite3", "secret-tool"):
        check(shutil.which(tool), "%s is missing" % tool)
    work = tempfile.mkdtemp(prefix="ostrel-journey-settings-")
    data = os.path.join(work, "root")
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".codex"))
    os.makedirs(os.path.join(home, ".cursor"))
    with open(os.path.join(home, ".codex", "config.toml"), "w") as f:
        f.write(CODEX_CONFIG)
    with open(os.path.join(home, ".cursor", "mcp.json"), "w") as f:
        json.dump(CURSOR_CONFIG, f, indent=2)
    bundle_path = os.path.join(work, "exported.ostrel-workspace.json")
    server_path = os.path.normpath(os.path.join(os.path.dirname(binary), "..", "mcp", "ostrel-mcp"))
    rows = Rows(data)
    # The program sees the temporary home; the keychain stays on the bus the services started.
    os.environ["HOME"] = home
    program = Program(binary, data, shots, {"OSTREL_TEST_DIALOG_PATHS": json.dumps([bundle_path]), "HOME": home})
    state = {}
    steps = [
        ("the first-use telemetry notice", lambda: step_telemetry_notice(program, rows)),
        ("export a workspace encrypted", lambda: state.update(source=step_export_encrypted(program, rows, bundle_path))),
        ("import it as a new workspace with its secrets",
         lambda: step_import_encrypted(program, rows, *state["source"])),
        ("a plain export imported with a folder mapping", lambda: step_plain_import_with_paths(program, rows, work, bundle_path)),
        ("configure the MCP entries of both assistants", lambda: step_mcp_clients(program, home, server_path)),
        ("about and health", lambda: step_about_and_health(program)),
        ("telemetry consent kept across a reload", lambda: step_telemetry(program, rows)),
        ("updates and diagnostics bundle", lambda: step_updates_and_diagnostics(program, data, binary)),
    ]
    passed = run_journeys(program, steps, ready=lambda: wait_loaded(program))
    shutil.rmtree(work, ignore_errors=True)
    return verdict(passed)


if __name__ == "__main__":
    sys.exit(main())
