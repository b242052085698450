CREATE TABLE IF NOT EXISTS conversations(id TEXT PRIMARY KEY, title TEXT NOT NULL, revision INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS messages(conversation_id TEXT NOT NULL, seq INTEGER NOT NULL, message_id TEXT NOT NULL, role TEXT NOT NULL, text TEXT NOT NULL, run_id TEXT NOT NULL, recorded_at INTEGER NOT NULL, PRIMARY KEY(conversation_id, seq));
CREATE TABLE IF NOT EXISTS service_configs(id TEXT PRIMARY KEY, model_service_id TEXT NOT NULL, credential_ref TEXT NOT NULL, revision INTEGER NOT NULL, enabled INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS model_profiles(id TEXT PRIMARY KEY, service_config_id TEXT NOT NULL, model_id TEXT NOT NULL, mode TEXT NOT NULL, revision INTEGER NOT NULL, lifecycle TEXT NOT NULL);
