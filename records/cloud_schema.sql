-- Tarvelo cloud mode: the five tables the robot reads and writes.
--
-- The panel writes robots, robot_config and robot_credentials; the robot only
-- reads them. The robot writes sessions (one row per run; UTC times) and
-- operations (one row per order; the machine's local times).
--
-- Safe to apply again: existing tables are left as they are. Apply it with
-- scripts/cloud-schema (the database of the robot's own settings), or with the
-- mariadb client: mariadb tarvelo_cloud < records/cloud_schema.sql

CREATE TABLE IF NOT EXISTS robots (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) NOT NULL,
  broker VARCHAR(64) NULL,
  account_type VARCHAR(32) NULL,
  is_enabled TINYINT(1) NOT NULL DEFAULT 1,
  created_at TIMESTAMP NULL,
  updated_at TIMESTAMP NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One row per setting: section and key as in config.txt (plus AVANCADOS), the
-- value as text. A repeated section and key: the row read last wins.
CREATE TABLE IF NOT EXISTS robot_config (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  robot_id BIGINT UNSIGNED NOT NULL,
  section VARCHAR(64) NOT NULL,
  k VARCHAR(128) NOT NULL,
  v TEXT NULL,
  PRIMARY KEY (id),
  KEY robot_config_robot (robot_id, section, k)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One row per secret: kind "email", "password", "telegram_token" or
-- "telegram_chat_id"; the value as the panel encrypts it (or plain).
CREATE TABLE IF NOT EXISTS robot_credentials (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  robot_id BIGINT UNSIGNED NOT NULL,
  kind VARCHAR(64) NOT NULL,
  encrypted_value TEXT NULL,
  PRIMARY KEY (id),
  KEY robot_credentials_robot (robot_id, kind)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One row per run. status: "running", then "stopped" or "error"; a restarted
-- container re-attaches to its running row (TARVELO_SESSION_ID).
CREATE TABLE IF NOT EXISTS sessions (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  robot_id BIGINT UNSIGNED NOT NULL,
  strategy_id INT NULL,
  expiration_time VARCHAR(64) NULL,
  started_at DATETIME NULL,
  robot_started_at DATETIME NULL,
  finished_at DATETIME NULL,
  status VARCHAR(32) NOT NULL DEFAULT 'running',
  exit_code INT NULL,
  error_message TEXT NULL,
  container_id VARCHAR(64) NULL,
  initial_balance DECIMAL(15,2) NULL,
  current_balance DECIMAL(15,2) NULL,
  management_type VARCHAR(32) NULL,
  management_max_level INT NULL,
  management_configured_level INT NULL,
  created_at DATETIME NULL,
  updated_at DATETIME NULL,
  PRIMARY KEY (id),
  KEY sessions_robot_status (robot_id, status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One row per order: "open" once the broker accepted it, "closed" with its
-- result. session_id is null only for a run that could not open its session.
CREATE TABLE IF NOT EXISTS operations (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  session_id BIGINT UNSIGNED NULL,
  robot_id BIGINT UNSIGNED NOT NULL,
  ativo VARCHAR(64) NOT NULL,
  direcao VARCHAR(64) NOT NULL,
  valor_entrada DECIMAL(15,2) NOT NULL DEFAULT 0,
  nivel_martingale INT NOT NULL DEFAULT 0,
  opened_at DATETIME NULL,
  closed_at DATETIME NULL,
  status VARCHAR(16) NOT NULL DEFAULT 'open',
  broker_order_id VARCHAR(64) NULL,
  expiration_time VARCHAR(64) NULL,
  strategy_name VARCHAR(255) NULL,
  confluences TEXT NULL,
  resultado VARCHAR(64) NULL,
  pnl DECIMAL(15,2) NULL,
  pnl_percent DECIMAL(10,2) NULL,
  created_at DATETIME NULL,
  updated_at DATETIME NULL,
  -- What the robot sent (JSON: kind, request, asset, direction, amount,
  -- expiry, close time), written before the order goes out.
  order_ticket TEXT NULL,
  PRIMARY KEY (id),
  KEY operations_session (session_id, closed_at),
  KEY operations_robot (robot_id, status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
