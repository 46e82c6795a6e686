-- The web front end's tables, as far as the server reads and writes them, for a test or demo
-- database. The server creates to_alarm_email and to_pdf_task itself at start-up.
-- One statement per ';' at a line end; the store tests split the file there.

create table if not exists `to_config` (
  `co_id` int NOT NULL AUTO_INCREMENT,
  `co_name` varchar(64) NULL,
  `co_value` varchar(255) NULL,
  PRIMARY KEY (`co_id`),
  KEY `co_name` (`co_name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

create table if not exists `to_logger_info` (
  `log_id` int NOT NULL AUTO_INCREMENT,
  `log_sn` varchar(20) NOT NULL,
  `log_comm_type` int NOT NULL DEFAULT 0,
  `log_check` int NOT NULL DEFAULT 0,
  `log_state` int NULL,
  `log_name` varchar(64) NULL,
  `log_refresh` int NULL,
  `log_int` int NULL,
  `log_num` int NULL,
  `log_temp_unit` int NULL,
  `log_onehigh` int NULL,
  `log_onelow` int NULL,
  `log_twohigh` int NULL,
  `log_twolow` int NULL,
  `log_thrhigh` int NULL,
  `log_thrlow` int NULL,
  `log_fourhigh` int NULL,
  `log_fourlow` int NULL,
  `log_oneus` int NULL,
  `log_twous` int NULL,
  `log_thrus` int NULL,
  `log_fourus` int NULL,
  `log_onetype` varchar(16) NULL,
  `log_twotype` varchar(16) NULL,
  `log_thrtype` varchar(16) NULL,
  `log_fourtype` varchar(16) NULL,
  `log_startmode` int NULL,
  `log_stopmode` int NULL,
  `log_upload` int NULL,
  `log_timeinterval` int NULL,
  `log_record` int NULL,
  `log_alarm` int NULL,
  `log_print` int NULL,
  `log_alarminterval` int NULL,
  `log_alarmdelay` int NULL,
  `log_apn` varchar(64) NULL,
  `log_serveradress` varchar(64) NULL,
  `log_existframes` int NULL,
  `log_totalframes` int NULL,
  `log_xinghao` varchar(16) NULL,
  `log_banben` varchar(16) NULL,
  `log_type` int NULL,
  `log_dervice_ip` varchar(16) NULL,
  `log_info_time` int NOT NULL DEFAULT 0,
  `log_info_chone` double NULL,
  `log_info_chtwo` double NULL,
  `log_info_chthree` double NULL,
  `log_info_chfour` double NULL,
  `log_info_battery` int NULL,
  `log_info_elect` int NULL,
  PRIMARY KEY (`log_id`),
  UNIQUE KEY `log_sn` (`log_sn`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

create table if not exists `to_info` (
  `info_id` bigint NOT NULL AUTO_INCREMENT,
  `info_sn` varchar(20) NOT NULL,
  `info_time` int NOT NULL,
  `info_chone` double NULL,
  `info_chtwo` double NULL,
  `info_chthree` double NULL,
  `info_chfour` double NULL,
  PRIMARY KEY (`info_id`),
  KEY `info_sn_time` (`info_sn`, `info_time`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

create table if not exists `to_admin` (
  `a_id` int NOT NULL AUTO_INCREMENT,
  `a_name` varchar(64) NULL,
  `a_moble` varchar(32) NULL,
  `a_email` varchar(128) NULL,
  `a_group` text NULL,
  PRIMARY KEY (`a_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- area_group starts narrow, as older front ends made it; the server widens it to text.
create table if not exists `to_area` (
  `area_id` int NOT NULL AUTO_INCREMENT,
  `area_name` varchar(32) NULL,
  `area_group` varchar(255) NULL,
  PRIMARY KEY (`area_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
