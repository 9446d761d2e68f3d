// The program as it ships creates every foundation table when it starts, the practices' keys included
// (tables are declared by functions that start-up calls, so the linker cannot drop one).
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { withPage, assert } from './lib/harness.mjs';

await withPage('serve creates the foundation tables, cabinet_keys included', async ({ dir }) => {
  const db = join(dir, 'schema.sqlite3');
  const tables = execFileSync('sqlite3', [db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"])
    .toString().trim().split('\n');
  for (const t of ['audit_logs', 'cabinet_keys', 'cabinets', 'external_tests', 'permissions', 'roles',
    'security_events', 'specialties', 'specialty_external_tests', 'users']) {
    assert(tables.includes(t), `table ${t} missing; tables: ${tables.join(', ')}`);
  }
  const columns = execFileSync('sqlite3', [db, "SELECT name FROM pragma_table_info('cabinet_keys') ORDER BY cid"])
    .toString().trim().split('\n');
  assert(columns.join(',') === 'user_id,cabinet_id,encrypted_cabinet_key,key_version,created_at,updated_at',
    `cabinet_keys columns: ${columns.join(',')}`);
}, { browser: false, env: ({ dir }) => ({ DATABASE_URL: `sqlite:///${join(dir, 'schema.sqlite3')}` }) });
