CREATE TABLE IF NOT EXISTS conversations(id TEXT PRIMARY KEY, title TEXT NOT NULL, revision INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, command_id TEXT, parent_id TEXT, kind TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS messages(conversation_id TEXT NOT NULL, seq INTEGER NOT NULL, message_id TEXT NOT NULL, role TEXT NOT NULL, text TEXT NOT NULL, run_id TEXT NOT NULL, recorded_at INTEGER NOT NULL, rating TEXT, PRIMARY KEY(conversation_id, seq));
CREATE TABLE IF NOT EXISTS message_contexts(conversation_id TEXT NOT NULL, message_id TEXT NOT NULL, candidates TEXT NOT NULL, PRIMARY KEY(conversation_id, message_id));
CREATE TABLE IF NOT EXISTS contexts(conversation_id TEXT PRIMARY KEY, revision INTEGER NOT NULL, body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS summaries(conversation_id TEXT PRIMARY KEY, through_seq INTEGER NOT NULL, text TEXT NOT NULL, recorded_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS service_configs(id TEXT PRIMARY KEY, model_service_id TEXT NOT NULL, credential_ref TEXT NOT NULL, revision INTEGER NOT NULL, enabled INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS model_profiles(id TEXT PRIMARY KEY, service_config_id TEXT NOT NULL, model_id TEXT NOT NULL, mode TEXT NOT NULL, revision INTEGER NOT NULL, lifecycle TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS search_configs(id TEXT PRIMARY KEY, provider_id TEXT NOT NULL, credential_ref TEXT NOT NULL, revision INTEGER NOT NULL, enabled INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS preferences(key TEXT PRIMARY KEY, value TEXT NOT NULL, revision INTEGER NOT NULL);
