SELECT a INTO @x FROM t # c;
; USE `db`; SELECT 'a\'; DROP TABLE t; --'; SELECT 1--1;