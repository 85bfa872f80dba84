#!/usr/bin/env bash
# Builds a database pair for trying the program out and for the benchmark:
#   SOURCE       a dialect-1 database filled with about ROWS rows (default 2000) over eight tables,
#   DESTINATION  an empty database with the same tables, keys and generators.
# The tables form master/detail chains three deep whose alphabetical order puts details before their
# masters (LINES -> ORDERS -> PEOPLE -> REGIONS, PRODUCTS -> SUPPLIERS), and carry every common column
# type: INTEGER, SMALLINT, NUMERIC(9,2), NUMERIC(15,4), DOUBLE PRECISION, CHAR, VARCHAR, DATE with time,
# text and binary BLOBs, and NULLs. The rows are the same on every run.
# Usage: scripts/demo-pair.sh SOURCE DESTINATION [ROWS]
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 SOURCE DESTINATION [ROWS]" >&2
  exit 2
fi
source_db=$1
destination_db=$2
rows=${3:-2000}
case $rows in
  ''|*[!0-9]*) echo "ROWS must be a whole number" >&2; exit 2 ;;
esac
for f in "$source_db" "$destination_db"; do
  case $f in *\'*) echo "a path with a quote is not supported: $f" >&2; exit 2 ;; esac
done

# Shares of the rows per table (the small master tables have fixed sizes).
regions=20
suppliers=50
products=$(( rows / 100 + 10 ))
people=$(( rows / 10 + 1 ))
orders=$(( rows / 5 + 1 ))
documents=$(( rows / 20 + 1 ))
audit=$(( rows * 15 / 100 + 1 ))
lines=$(( rows - regions - suppliers - products - people - orders - documents - audit ))
[ "$lines" -lt 1 ] && lines=1

schema() {
  cat <<'SQL'
CREATE TABLE REGIONS (
  REGION_ID INTEGER NOT NULL PRIMARY KEY,
  NAME VARCHAR(40) NOT NULL,
  CODE CHAR(3));
CREATE TABLE PEOPLE (
  PERSON_ID INTEGER NOT NULL PRIMARY KEY,
  REGION_ID INTEGER NOT NULL REFERENCES REGIONS (REGION_ID),
  FIRST_NAME VARCHAR(30),
  LAST_NAME VARCHAR(40) NOT NULL,
  BORN DATE,
  CREDIT NUMERIC(9,2),
  RATING SMALLINT,
  NOTES BLOB SUB_TYPE 1 SEGMENT SIZE 80);
CREATE INDEX PEOPLE_LAST_NAME ON PEOPLE (LAST_NAME);
CREATE TABLE ORDERS (
  ORDER_ID INTEGER NOT NULL PRIMARY KEY,
  PERSON_ID INTEGER NOT NULL REFERENCES PEOPLE (PERSON_ID),
  ORDERED DATE NOT NULL,
  TOTAL NUMERIC(15,4),
  STATUS CHAR(1) DEFAULT 'N',
  COMMENT VARCHAR(200));
CREATE INDEX ORDERS_ORDERED ON ORDERS (ORDERED);
CREATE TABLE SUPPLIERS (
  SUPPLIER_ID INTEGER NOT NULL PRIMARY KEY,
  NAME VARCHAR(60) NOT NULL,
  LOGO BLOB SUB_TYPE 0 SEGMENT SIZE 80);
CREATE TABLE PRODUCTS (
  PRODUCT_ID INTEGER NOT NULL PRIMARY KEY,
  SUPPLIER_ID INTEGER REFERENCES SUPPLIERS (SUPPLIER_ID),
  TITLE VARCHAR(80) NOT NULL,
  PRICE NUMERIC(9,2) NOT NULL,
  WEIGHT DOUBLE PRECISION);
CREATE TABLE LINES (
  ORDER_ID INTEGER NOT NULL REFERENCES ORDERS (ORDER_ID),
  LINE_NO SMALLINT NOT NULL,
  PRODUCT_ID INTEGER NOT NULL REFERENCES PRODUCTS (PRODUCT_ID),
  QUANTITY INTEGER NOT NULL,
  UNIT_PRICE NUMERIC(9,2),
  DISCOUNT DOUBLE PRECISION,
  PRIMARY KEY (ORDER_ID, LINE_NO));
CREATE TABLE DOCUMENTS (
  DOCUMENT_ID INTEGER NOT NULL PRIMARY KEY,
  ORDER_ID INTEGER REFERENCES ORDERS (ORDER_ID),
  TITLE VARCHAR(100),
  BODY BLOB SUB_TYPE 1 SEGMENT SIZE 80,
  SCAN BLOB SUB_TYPE 0 SEGMENT SIZE 80);
CREATE TABLE AUDIT_LOG (
  ENTRY_ID INTEGER NOT NULL,
  HAPPENED DATE,
  WHO VARCHAR(31),
  AMOUNT NUMERIC(15,4),
  RATIO DOUBLE PRECISION,
  KIND SMALLINT,
  DETAIL VARCHAR(250));
CREATE GENERATOR G_PEOPLE;
CREATE GENERATOR G_ORDERS;
CREATE GENERATOR G_DOCUMENTS;
CREATE GENERATOR GEN_AUDIT;
COMMIT;
SQL
}

create() {  # create FILE: a fresh dialect-1 database with the schema
  rm -f "$1"
  {
    echo "SET SQL DIALECT 1;"
    echo "CREATE DATABASE '$1' USER 'SYSDBA' PAGE_SIZE 8192 DEFAULT CHARACTER SET NONE;"
    schema
  } | isql-fb -q -b >/dev/null
}

create "$destination_db"
create "$source_db"

isql-fb -q -b -user SYSDBA "$source_db" >/dev/null <<SQL
SET TERM ^;
EXECUTE BLOCK AS
  DECLARE i INTEGER;
  DECLARE j INTEGER;
  DECLARE bin VARCHAR(64) CHARACTER SET OCTETS;
BEGIN
  i = 1;
  WHILE (i <= $regions) DO BEGIN
    INSERT INTO REGIONS VALUES (:i, 'Region ' || :i, IIF(MOD(:i, 4) = 0, NULL, 'R' || MOD(:i, 100)));
    i = i + 1;
  END
  i = 1;
  WHILE (i <= $suppliers) DO BEGIN
    bin = '';
    j = 0;
    WHILE (j < 48) DO BEGIN
      bin = bin || ASCII_CHAR(MOD(:i * 31 + :j * 7, 256));
      j = j + 1;
    END
    INSERT INTO SUPPLIERS VALUES (:i, 'Supplier ' || :i || ' Ltd', IIF(MOD(:i, 5) = 0, NULL, :bin));
    i = i + 1;
  END
  i = 1;
  WHILE (i <= $products) DO BEGIN
    INSERT INTO PRODUCTS VALUES (:i, IIF(MOD(:i, 9) = 0, NULL, MOD(:i, $suppliers) + 1),
      'Product number ' || :i, MOD(:i * 37, 100000) / 100.0, IIF(MOD(:i, 7) = 0, NULL, :i * 0.125));
    i = i + 1;
  END
  i = 1;
  WHILE (i <= $people) DO BEGIN
    INSERT INTO PEOPLE VALUES (:i, MOD(:i, $regions) + 1, IIF(MOD(:i, 6) = 0, NULL, 'First' || :i),
      'Last name ' || :i, CAST('1950-01-01 08:30:00' AS DATE) + MOD(:i * 13, 20000) + 0.25,
      MOD(:i * 7919, 1000000) / 100.0 - 5000, MOD(:i, 11) - 5,
      IIF(MOD(:i, 3) = 0, NULL, 'Notes about person ' || :i || ': ' || LPAD('', MOD(:i, 300), 'abc ')));
    i = i + 1;
  END
  i = 1;
  WHILE (i <= $orders) DO BEGIN
    INSERT INTO ORDERS VALUES (:i, MOD(:i * 17, $people) + 1,
      CAST('2015-03-01 00:00:00' AS DATE) + MOD(:i, 3000) + MOD(:i, 86400) / 86400.0,
      IIF(MOD(:i, 10) = 0, NULL, MOD(:i * 104729, 100000000) / 10000.0),
      SUBSTRING('NPSC' FROM MOD(:i, 4) + 1 FOR 1), IIF(MOD(:i, 2) = 0, NULL, 'Comment for order ' || :i));
    i = i + 1;
  END
  i = 0;
  WHILE (i < $lines) DO BEGIN
    INSERT INTO LINES VALUES (MOD(:i, $orders) + 1, :i / $orders + 1, MOD(:i * 7, $products) + 1,
      MOD(:i, 50) + 1, MOD(:i * 31, 50000) / 100.0, IIF(MOD(:i, 5) = 0, NULL, MOD(:i, 20) / 100.0));
    i = i + 1;
  END
  i = 1;
  WHILE (i <= $documents) DO BEGIN
    bin = '';
    j = 0;
    WHILE (j < 64) DO BEGIN
      bin = bin || ASCII_CHAR(MOD(:i + :j * 13, 256));
      j = j + 1;
    END
    INSERT INTO DOCUMENTS VALUES (:i, IIF(MOD(:i, 8) = 0, NULL, MOD(:i, $orders) + 1), 'Document ' || :i,
      'Body of document ' || :i || '. ' || LPAD('', MOD(:i * 11, 2000), 'Lorem ipsum dolor sit amet. '),
      IIF(MOD(:i, 4) = 0, NULL, :bin));
    i = i + 1;
  END
  i = 1;
  WHILE (i <= $audit) DO BEGIN
    INSERT INTO AUDIT_LOG VALUES (:i, CAST('2020-06-01 12:00:00' AS DATE) + :i / 1440.0,
      IIF(MOD(:i, 13) = 0, NULL, 'USER' || MOD(:i, 40)), MOD(:i * 3, 1000000) / 10000.0,
      IIF(MOD(:i, 3) = 0, NULL, :i / 7.0), MOD(:i, 6), 'Audit entry ' || :i);
    i = i + 1;
  END
END^
SET TERM ;^
COMMIT;
SET GENERATOR G_PEOPLE TO $people;
SET GENERATOR G_ORDERS TO $orders;
SET GENERATOR G_DOCUMENTS TO $documents;
SET GENERATOR GEN_AUDIT TO $audit;
COMMIT;
SQL
