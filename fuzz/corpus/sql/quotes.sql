SELECT 'a;b'; SELECT "c;d" /* ; /* x */ */ FROM t -- ;
; SELECT 2