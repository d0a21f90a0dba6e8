"""Pelko's copy worker: one database connection driven by JSON lines.

Started as `python3 -u -c <this text>` on the machine that runs the
connection. Each request is one JSON object on a line of standard input and
gets one ASCII JSON answer line. Values travel as driver parameters, every
write stays inside one explicit transaction that only `commit` commits, and
anything else that ends the worker (end of input, an error, the idle
watchdog, death) rolls back.
"""
import base64
import datetime
import decimal
import json
import math
import os
import re
import socket
import sys
import threading
import time
import urllib.parse

MAX_BYTES = 8 * 1024 * 1024
BATCH_BYTES = MAX_BYTES - 1024
MAX_ROWS = 10000
IDLE_SECONDS = 65
CONNECT_TIMEOUT = 10
# PyMySQL sends literal statements: each is kept well under the server's
# packet limit, and near the size the server takes in fastest (a statement
# of 1 MiB took it about half as long again per row as one of 128 KiB).
MYSQL_STATEMENT_BYTES = 128 * 1024
# PostgreSQL's limit of bound parameters in one statement is 65535.
PG_MAX_PARAMS = 60000

DRIVER_MISSING = (
    "Copy requires Python driver psycopg 3 for PostgreSQL or mysql-connector-python "
    "(or PyMySQL) for MySQL on this execution host"
)


class WorkerError(Exception):
    """A refusal of the worker's own: its message is the answer."""


class DriverMissing(Exception):
    pass


def fail(message):
    raise WorkerError(message)


# ---- typed values -------------------------------------------------------------

def encode_value(v):
    if v is None:
        return None
    if isinstance(v, str):
        return v
    if isinstance(v, bool):
        return {"type": "int", "value": "1" if v else "0"}
    if isinstance(v, int):
        return {"type": "int", "value": str(v)}
    if isinstance(v, float):
        if not math.isfinite(v):
            fail("Nonfinite floating point value is unsupported")
        return {"type": "float", "value": v.hex()}
    if isinstance(v, decimal.Decimal):
        if not v.is_finite():
            fail("Nonfinite floating point value is unsupported")
        return {"type": "decimal", "value": str(v)}
    if isinstance(v, (bytes, bytearray, memoryview)):
        return {"type": "bytes", "value": base64.b64encode(bytes(v)).decode("ascii")}
    if isinstance(v, datetime.datetime):
        return {"type": "datetime", "value": v.isoformat()}
    if isinstance(v, datetime.date):
        return {"type": "date", "value": v.isoformat()}
    if isinstance(v, datetime.time):
        return {"type": "time", "value": v.isoformat()}
    if isinstance(v, datetime.timedelta):
        micros = (v.days * 86400 + v.seconds) * 1000000 + v.microseconds
        return {"type": "timedelta", "value": str(micros)}
    fail("Unsupported driver value type: " + type(v).__name__)


INT_TEXT = re.compile(r"[-+]?[0-9]+\Z")
B64_TEXT = re.compile(r"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?\Z")


def decode_value(v):
    if v is None or isinstance(v, str):
        return v
    if not isinstance(v, dict) or len(v) != 2 or "type" not in v or not isinstance(v.get("value"), str):
        fail("Malformed typed value")
    kind, text = v["type"], v["value"]
    try:
        if kind == "bytes":
            if not B64_TEXT.match(text):
                fail("Malformed typed value")
            return base64.b64decode(text, validate=True)
        if kind == "int":
            if not INT_TEXT.match(text):
                fail("Malformed typed value")
            return int(text)
        if kind == "float":
            f = float.fromhex(text)
            if not math.isfinite(f):
                fail("Nonfinite floating point value")
            return f
        if kind == "decimal":
            d = decimal.Decimal(text)
            if not d.is_finite():
                fail("Nonfinite floating point value")
            return d
        if kind == "datetime":
            return datetime.datetime.fromisoformat(text)
        if kind == "date":
            return datetime.date.fromisoformat(text)
        if kind == "time":
            return datetime.time.fromisoformat(text)
        if kind == "timedelta":
            if not INT_TEXT.match(text):
                fail("Malformed typed value")
            return datetime.timedelta(microseconds=int(text))
    except WorkerError:
        raise
    except (ValueError, ArithmeticError, TypeError, OverflowError):
        fail("Malformed typed value")
    fail("Unknown driver value type")


# ---- identifiers and defaults ----------------------------------------------------

def ident(engine, name):
    if not isinstance(name, str) or name == "" or "\0" in name:
        fail("Invalid copy identifier")
    if engine == "mysql":
        if "%s" in name:
            fail("MySQL identifiers containing %s are unsupported by the prepared driver")
        return "`" + name.replace("`", "``") + "`"
    return '"' + name.replace('"', '""') + '"'


def qualified(engine, obj):
    return ident(engine, obj["schema"]) + "." + ident(engine, obj["table"])


TRAILING_CAST = re.compile(r"::[A-Za-z0-9 _\".\[\]]+\Z")
SAFE_DEFAULT = re.compile(
    r"(?:[-+]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)"
    r"|'(?:[^']|'')*'"
    r"|true|false|null"
    r"|(?:current_timestamp|current_date|current_time|localtimestamp|localtime)(?:\([0-9]?\))?)\Z",
    re.IGNORECASE,
)
PG_SAFE_DEFAULT = re.compile(r"(?:now\(\)|nextval\('[^'\\]+'(?:::regclass)?\))\Z", re.IGNORECASE)


def default_is_safe(engine, default):
    if default is None:
        return True
    text = default.strip()
    if text == "":
        return True
    if "\\" in text or "\0" in text:
        return False
    if engine == "postgres":
        text = TRAILING_CAST.sub("", text).strip()
    if SAFE_DEFAULT.match(text):
        return True
    return engine == "postgres" and bool(PG_SAFE_DEFAULT.match(text))


# ---- the worker ---------------------------------------------------------------------

def text_cell(engine, v):
    if v is None or isinstance(v, str):
        return v
    if isinstance(v, bool):
        return ("t" if v else "f") if engine == "postgres" else ("1" if v else "0")
    if isinstance(v, (bytes, bytearray, memoryview)):
        return bytes(v).decode("utf-8", "replace")
    if isinstance(v, float):
        return repr(v)
    return str(v)


# One cell of a PostgreSQL row for `pg_row_json`: bytea as the JSON text
# `encode_value` gives bytes (Base64), every other type as its text form.
def pg_row_cell(col, binary):
    if binary:
        return ("('{\"type\": \"bytes\", \"value\": \"' || pg_catalog.translate(pg_catalog.encode(" + col
                + ", 'base64'), pg_catalog.chr(10), '') || '\"}')::pg_catalog.json")
    return col + "::text"


# A PostgreSQL row as the JSON text of its typed values, written by the
# server: json_build_array writes a list as Python's JSON defaults do (a
# comma and a space between elements, null for NULL), keeps a json element
# as it is, and its escapes are Python's for printable ASCII; a row holding
# any other character (DEL included) is written again by Python. A function
# takes at most 100 arguments: wider rows are built from lists of at most
# 100, each without its brackets (no element begins or ends with one).
PG_MAX_ARGS = 100


def pg_row_json(cells):
    lists = ["pg_catalog.json_build_array(" + ", ".join(cells[i:i + PG_MAX_ARGS]) + ")::text"
             for i in range(0, len(cells), PG_MAX_ARGS)]
    if len(lists) == 1:
        return lists[0]
    return "'[' || " + " || ', ' || ".join("pg_catalog.btrim(" + x + ", '[]')" for x in lists) + " || ']'"


def mysql_sql(sql):
    """The client's `?` placeholders as PyMySQL's `%s`, every other percent
    sign doubled for its %-formatting; quoted text is left as it is."""
    out = []
    i, n = 0, len(sql)
    while i < n:
        c = sql[i]
        if c in "'\"`":
            j = i + 1
            while j < n:
                if sql[j] == c:
                    if j + 1 < n and sql[j + 1] == c:
                        j += 2
                        continue
                    break
                j += 1
            out.append(sql[i:j + 1].replace("%", "%%"))
            i = j + 1
            continue
        out.append("%s" if c == "?" else "%%" if c == "%" else c)
        i += 1
    return "".join(out)


class Worker:
    def __init__(self, req):
        conn = req.get("connection")
        cross = req.get("crossEngine", False)
        if not isinstance(conn, dict) or conn.get("engine") not in ("sqlite", "postgres", "mysql") or req.get("readOnly") is not True:
            fail("Worker must start read-only with a supported engine")
        if "crossEngine" in req and not isinstance(cross, bool):
            fail("crossEngine must be a boolean when provided")
        password = req.get("password")
        self.engine = conn["engine"]
        self.conn_info = conn
        self.password = password if isinstance(password, str) else ""
        self.writable_target = req.get("writableTarget") is True
        self.cross = cross is True
        self.db = None
        self.mysql_kind = None  # "connector" or "pymysql"
        self.mariadb = False
        self.reader = None
        self.writer = False
        self.finished = False
        self.validated = {}
        self.write_columns = None
        self.insert_sql = None
        self.insert_prefix = None
        self.pending = []
        self.reader_done = False
        self.reader_json = False
        self.ahead_rows = 0
        self.ahead_error = None
        self.open_connection(write=False)
        self.identity = self.compute_identity()

    # -- connections --

    def open_connection(self, write):
        e = self.engine
        c = self.conn_info
        if e == "sqlite":
            import sqlite3
            path = c.get("filePath")
            if not isinstance(path, str) or not os.path.isabs(path) or "\0" in path:
                fail("SQLite requires an existing absolute file path")
            uri = "file:" + urllib.parse.quote(path) + ("?mode=rw" if write else "?mode=ro")
            self.db = sqlite3.connect(uri, uri=True, isolation_level=None, timeout=CONNECT_TIMEOUT, check_same_thread=False)
            if hasattr(self.db, "enable_load_extension"):
                try:
                    self.db.enable_load_extension(False)
                except Exception:
                    pass
            cur = self.db.cursor()
            cur.execute("PRAGMA foreign_keys=ON")
            cur.execute("PRAGMA trusted_schema=OFF")
            if not write:
                cur.execute("PRAGMA query_only=ON")
            cur.execute("BEGIN IMMEDIATE" if write else "BEGIN")
            return
        for key in ("host", "port", "user", "database"):
            if c.get(key) in (None, ""):
                fail("Explicit database host, port, user and database required")
        if e == "postgres":
            try:
                import psycopg
            except ImportError:
                raise DriverMissing()
            options = (
                "-c statement_timeout=60000 -c lock_timeout=10000 -c standard_conforming_strings=on "
                "-c search_path=pg_catalog -c TimeZone=UTC -c DateStyle=ISO,YMD -c IntervalStyle=postgres "
                "-c extra_float_digits=3 -c default_transaction_read_only=" + ("off" if write else "on")
            )
            self.db = psycopg.connect(
                host=str(c["host"]), port=str(c["port"]), user=str(c["user"]), dbname=str(c["database"]),
                password=self.password, connect_timeout=CONNECT_TIMEOUT, autocommit=True, options=options,
            )
            if not write:
                level = "REPEATABLE READ READ ONLY"
            elif self.cross:
                # The emptiness re-check must see rows committed after the lock.
                level = "READ COMMITTED READ WRITE"
            else:
                level = "REPEATABLE READ READ WRITE"
            self.db.execute("BEGIN ISOLATION LEVEL " + level)
            return
        self.open_mysql(write)

    def open_mysql(self, write):
        c = self.conn_info
        args = dict(host=str(c["host"]), port=int(c["port"]), user=str(c["user"]), password=self.password,
                    database=str(c["database"]), autocommit=True, charset="utf8mb4")
        try:
            import mysql.connector
            self.mysql_kind = "connector"
            self.db = mysql.connector.connect(connection_timeout=CONNECT_TIMEOUT, use_pure=True, raise_on_warnings=False, **args)
        except ImportError:
            try:
                import pymysql
            except ImportError:
                raise DriverMissing()
            self.mysql_kind = "pymysql"
            self.db = pymysql.connect(connect_timeout=CONNECT_TIMEOUT, **args)
        version = self.query("SELECT VERSION()")[0][0]
        self.mariadb = "mariadb" in str(version).lower()
        for sql in (
            "SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_BACKSLASH_ESCAPES,NO_AUTO_VALUE_ON_ZERO'",
            "SET SESSION time_zone = '+00:00'",
            "SET SESSION innodb_lock_wait_timeout = 10",
            # MariaDB has no transaction_read_only variable; this form is
            # understood by both servers.
            "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ, " + ("READ WRITE" if write else "READ ONLY"),
        ):
            self.execute(sql)
        if self.mysql_kind == "connector":
            self.db.start_transaction(isolation_level="REPEATABLE READ", readonly=not write)
            if write:
                self.db.raise_on_warnings = True
        else:
            self.execute("START TRANSACTION " + ("READ WRITE" if write else "READ ONLY"))

    def close_connection(self):
        db, self.db = self.db, None
        if db is None:
            return
        try:
            self.rollback_quietly(db)
        finally:
            try:
                db.close()
            except Exception:
                pass

    def rollback_quietly(self, db=None):
        db = db or self.db
        if db is None:
            return
        try:
            if self.engine == "postgres":
                db.execute("ROLLBACK")
            else:
                cur = db.cursor()
                cur.execute("ROLLBACK")
                cur.close()
        except Exception:
            pass

    # -- statements --

    def cursor(self):
        if self.engine == "mysql" and self.mysql_kind == "connector":
            return self.db.cursor(prepared=True)
        return self.db.cursor()

    def prepare(self, sql, params):
        if self.engine == "mysql" and self.mysql_kind == "pymysql":
            # Without parameters PyMySQL sends the text as it is.
            return (mysql_sql(sql), tuple(params)) if params else (sql, None)
        return sql, tuple(params)

    def query(self, sql, params=(), limit=MAX_ROWS, with_columns=False, bound=False):
        """`bound`: the text is written for parameters (psycopg's doubled
        percent signs) even when there are none."""
        sql, params = self.prepare(sql, params)
        cur = self.cursor()
        try:
            cur.execute(sql, params) if params or (bound and params is not None) else cur.execute(sql)
            names = [d[0] for d in (cur.description or [])]
            rows = cur.fetchmany(limit + 1) if cur.description else []
        finally:
            cur.close()
        if len(rows) > limit:
            fail("Catalog response exceeds 10000 rows")
        rows = [list(r) for r in rows]
        return (names, rows) if with_columns else rows

    def execute(self, sql, params=()):
        sql, params = self.prepare(sql, params)
        cur = self.cursor()
        try:
            cur.execute(sql, params) if params else cur.execute(sql)
        finally:
            cur.close()

    def compute_identity(self):
        e = self.engine
        if e == "sqlite":
            st = os.stat(self.conn_info["filePath"])
            ident_list = ["sqlite", socket.gethostname(), st.st_dev, st.st_ino]
        elif e == "postgres":
            # Host names, hops and proxies prove nothing: the cluster says who it is.
            row = self.query("SELECT system_identifier::text, current_database() FROM pg_catalog.pg_control_system()")[0]
            ident_list = ["postgres", row[0], row[1]]
        elif self.mariadb:
            # MariaDB has no server UUID: its host name, port and data folder
            # name the server however it is reached.
            row = self.query("SELECT @@hostname, @@port, @@datadir, DATABASE()")[0]
            ident_list = ["mysql", text_cell(e, row[0]), text_cell(e, row[1]), text_cell(e, row[2]), text_cell(e, row[3])]
        else:
            row = self.query("SELECT @@server_uuid, DATABASE()")[0]
            ident_list = ["mysql", text_cell(e, row[0]), text_cell(e, row[1])]
        return json.dumps(ident_list)

    # -- validation --

    def check_object(self, obj):
        if not isinstance(obj, dict) or not isinstance(obj.get("schema"), str) or not isinstance(obj.get("table"), str):
            fail("Invalid copy object")
        ident(self.engine, obj["schema"])
        ident(self.engine, obj["table"])
        return obj

    def validate_table(self, obj, mode):
        e = self.engine
        schema, table = obj["schema"], obj["table"]
        if e == "sqlite":
            if schema != "main":
                fail("SQLite supports main schema only")
            rows = self.query("SELECT name, sql FROM main.sqlite_master WHERE type = 'table' AND name = ?", [table])
            if len(rows) != 1 or rows[0][1] is None or rows[0][1].lstrip().upper().startswith("CREATE VIRTUAL") \
                    or table.lower().startswith("sqlite_"):
                fail("Only ordinary existing base tables can be copied")
            cols = self.query(
                'SELECT name, type, "notnull", dflt_value, hidden FROM pragma_table_xinfo(?, \'main\') ORDER BY cid', [table])
            columns = [{"name": r[0], "type": r[1] or "", "notNull": bool(r[2]), "default": r[3],
                        "generated": r[4] not in (0, None), "managed": r[4] not in (0, None)} for r in cols]
            triggers = self.query("SELECT name FROM main.sqlite_master WHERE type = 'trigger' AND lower(tbl_name) = lower(?)", [table])
            if mode == "replace":
                for (other,) in self.query("SELECT name FROM main.sqlite_master WHERE type = 'table'"):
                    refs = self.query('SELECT "table" FROM pragma_foreign_key_list(?, \'main\')', [other])
                    if any(isinstance(r[0], str) and r[0].lower() == table.lower() for r in refs):
                        fail("SQLite replace refuses referenced tables (including cascading/self foreign keys)")
            key = (table,)
        elif e == "postgres":
            rel = self.query(
                "SELECT c.oid::text, c.relkind::text, c.relispartition, c.relrowsecurity, "
                "EXISTS (SELECT 1 FROM pg_catalog.pg_inherits i WHERE i.inhrelid = c.oid OR i.inhparent = c.oid) "
                "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                "WHERE n.nspname = %s AND c.relname = %s", [schema, table])
            if len(rel) != 1 or rel[0][1] != "r" or rel[0][2] or rel[0][3]:
                fail("PostgreSQL requires an ordinary base table without partitioning or row-level security")
            if rel[0][4]:
                fail("Inherited tables are unsupported")
            oid = rel[0][0]
            cols = self.query(
                "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnotnull, "
                "pg_catalog.pg_get_expr(d.adbin, d.adrelid), a.attgenerated <> '', a.attidentity <> '' "
                "FROM pg_catalog.pg_attribute a LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
                "WHERE a.attrelid = %s::oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum", [oid])
            columns = [{"name": r[0], "type": r[1], "notNull": bool(r[2]), "default": None if r[4] else r[3],
                        "generated": bool(r[4]), "managed": bool(r[4]) or bool(r[5])} for r in cols]
            triggers = self.query("SELECT tgname FROM pg_catalog.pg_trigger WHERE tgrelid = %s::oid AND NOT tgisinternal", [oid])
            if self.query("SELECT rulename FROM pg_catalog.pg_rewrite WHERE ev_class = %s::oid", [oid]):
                fail("Tables with rewrite rules are unsupported")
            key = (oid,)
        else:
            if schema != str(self.conn_info.get("database")):
                fail("MySQL copy is confined to the connection database")
            rel = self.query("SELECT TABLE_TYPE, ENGINE FROM information_schema.tables WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
                             [schema, table])
            if len(rel) != 1 or text_cell(e, rel[0][0]) != "BASE TABLE" or str(text_cell(e, rel[0][1])).lower() != "innodb":
                fail("MySQL copy requires an existing InnoDB base table")
            cols = self.query(
                "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA, GENERATION_EXPRESSION "
                "FROM information_schema.columns WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION", [schema, table])
            columns = []
            for r in cols:
                extra = (text_cell(e, r[4]) or "").lower()
                generated = "virtual generated" in extra or "stored generated" in extra
                columns.append({"name": text_cell(e, r[0]), "type": text_cell(e, r[1]), "notNull": text_cell(e, r[2]) == "NO",
                                "default": text_cell(e, r[3]), "generated": generated,
                                "managed": generated or "auto_increment" in extra})
            if mode != "read":
                self.check_trigger_privilege(schema, table)
            triggers = self.query(
                "SELECT TRIGGER_NAME FROM information_schema.triggers WHERE EVENT_OBJECT_SCHEMA = ? AND EVENT_OBJECT_TABLE = ?",
                [schema, table])
            if mode == "replace":
                fail("MySQL replace refused: TRUNCATE implicitly commits")
            key = (schema, table)
        if mode != "read" and triggers:
            fail("Target triggers are unsupported; their writes cannot be confined to this table")
        if not columns:
            fail("Table columns unavailable")
        if any(c["generated"] for c in columns):
            fail("Generated/hidden columns are unsupported")
        return {"key": key, "columns": columns}

    def check_trigger_privilege(self, schema, table):
        # Trigger listings are filtered by privilege: only a direct TRIGGER
        # grant makes an empty list prove there is none.
        domains = {"*.*", ident("mysql", schema) + ".*", ident("mysql", schema) + "." + ident("mysql", table)}
        for (line,) in self.query("SHOW GRANTS FOR CURRENT_USER"):
            m = re.match(r"GRANT (.+?) ON (\S+) TO ", text_cell("mysql", line) or "")
            if not m or m.group(2) not in domains:
                continue
            privileges = m.group(1)
            if "ALL PRIVILEGES" in privileges or "TRIGGER" in [p.strip() for p in privileges.split(",")]:
                return
        fail("A direct TRIGGER privilege is required to verify target trigger absence")

    def lock_for_read(self, obj):
        q = qualified(self.engine, obj)
        if self.engine == "postgres":
            self.execute("LOCK TABLE " + q + " IN ACCESS SHARE MODE")
        elif self.engine == "mysql":
            self.query("SELECT 1 FROM " + q + " LIMIT 0")

    # -- operations --

    def op_identity(self, req):
        return self.identity

    def op_metadata(self, req):
        if self.reader is not None or self.writer:
            fail("Metadata allowed only during read-only preflight")
        sql, params = req.get("sql"), req.get("params")
        if not isinstance(sql, str) or not sql.lstrip().upper().startswith("SELECT"):
            fail("Only read-only SELECT metadata is accepted")
        if not isinstance(params, list) or not all(p is None or isinstance(p, (str, int, float)) for p in params):
            fail("Metadata parameters must be a list of plain values")
        names, rows = self.query(sql, params, with_columns=True, bound=True)
        return {"columns": names, "rows": [[text_cell(self.engine, v) for v in r] for r in rows]}

    def op_estimate(self, req):
        obj = self.check_object(req.get("object"))
        self.validate_table(obj, "read")
        e = self.engine
        if e == "postgres":
            row = self.query("SELECT c.reltuples::bigint FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                             "ON n.oid = c.relnamespace WHERE n.nspname = %s AND c.relname = %s", [obj["schema"], obj["table"]])
            n = row[0][0] if row else None
            return None if n is None or n < 0 else str(n)
        if e == "mysql":
            row = self.query("SELECT TABLE_ROWS FROM information_schema.tables WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
                             [obj["schema"], obj["table"]])
            n = row[0][0] if row else None
            return None if n is None else str(int(n))
        return str(self.query("SELECT COUNT(*) FROM " + qualified(e, obj))[0][0])

    def op_validate(self, req):
        if self.reader is not None or self.writer:
            fail("Validation must precede copying")
        obj = self.check_object(req.get("object"))
        mode = req.get("mode")
        if mode not in ("read", "append", "replace"):
            fail("Invalid validation mode")
        if mode == "read":
            self.lock_for_read(obj)
        v = self.validate_table(obj, mode)
        self.validated[qualified(self.engine, obj)] = v
        return [{"name": c["name"], "type": c["type"].strip()} for c in v["columns"]]

    def op_startRead(self, req):
        if self.reader is not None or self.writer:
            fail("Read cursor already active")
        obj = self.check_object(req.get("object"))
        q = qualified(self.engine, obj)
        remembered = self.validated.get(q)
        if remembered is None or self.validate_table(obj, "read") != remembered:
            fail("Source schema changed since validation")
        columns = req.get("columns")
        names = [c["name"] for c in remembered["columns"]]
        if not isinstance(columns, list) or len(columns) != len(names) or sorted(map(str, columns)) != sorted(names) \
                or not all(isinstance(c, str) for c in columns):
            fail("Source columns must include every column exactly once")
        types = {c["name"]: c["type"].strip().lower() for c in remembered["columns"]}
        parts = []
        for name in columns:
            col = ident(self.engine, name)
            t = types[name]
            if self.engine == "postgres":
                parts.append(pg_row_cell(col, t == "bytea"))
            elif self.engine == "mysql":
                base = re.match(r"[a-z]*", t).group(0)
                if base in ("date", "datetime", "timestamp", "time"):
                    parts.append("CAST(" + col + " AS CHAR)")
                elif base == "json":
                    parts.append("CAST(" + col + " AS CHAR CHARACTER SET utf8mb4)")
                else:
                    parts.append(col)
            else:
                parts.append(col)
        if self.engine == "postgres":
            # Each row comes as the JSON text of its typed values, written by
            # the server: the driver then loads one cell per row, not one per
            # column, which is where a pure-Python driver spends its time.
            sql = "SELECT " + pg_row_json(parts) + " FROM " + q
        else:
            sql = "SELECT " + ", ".join(parts) + " FROM " + q
        self.reader_json = self.engine == "postgres"
        if self.engine == "postgres":
            cur = self.db.cursor(name="pelko_copy_rows")
            cur.execute(sql)
        elif self.engine == "mysql" and self.mysql_kind == "pymysql":
            import pymysql.cursors
            cur = self.db.cursor(pymysql.cursors.SSCursor)
            cur.execute(mysql_sql(sql))
        else:
            cur = self.cursor()
            cur.execute(sql)
        self.reader = cur
        self.reader_done = False
        self.pending = []
        return None

    def op_fetch(self, req):
        if self.reader is None:
            fail("Invalid batch request")
        n = req.get("batchRows")
        if isinstance(n, bool) or not isinstance(n, int) or n < 1 or n > MAX_ROWS:
            fail("Invalid batch request")
        self.ahead_rows = n
        error, self.ahead_error = self.ahead_error, None
        if error is not None:
            raise error
        if not self.pending and not self.reader_done:
            self.fill_queue(n)
        texts = []
        size = 2
        if self.reader_json and len(self.pending) <= n:
            # The whole queue at once when it fits, as the row by row cut
            # below would take it.
            big = max(map(len, self.pending), default=0)
            whole = sum(map(len, self.pending)) + 2 * len(self.pending)
            if big + 2 <= BATCH_BYTES and whole <= BATCH_BYTES:
                texts, self.pending = self.pending[::-1], []
        while self.pending and len(texts) < n:
            row = self.pending[-1]
            if self.reader_json:
                text = row
            else:
                text = json.dumps([encode_value(v) for v in row], ensure_ascii=True, allow_nan=False)
            if len(text) + 2 > BATCH_BYTES:
                fail("Single copy row exceeds the 8 MiB frame budget after JSON/base64 encoding; "
                     "oversized cells cannot be copied (cell chunking is unsupported)")
            grown = size + len(text) + (2 if texts else 0)
            if grown > BATCH_BYTES:
                break
            size = grown
            texts.append(text)
            self.pending.pop()
        return RawJson("[" + ", ".join(texts) + "]")

    def fill_queue(self, n):
        rows = self.reader.fetchmany(n)
        if not rows:
            self.reader_done = True
        if self.reader_json:
            rows = [r[0] if r[0].isascii() and "\x7f" not in r[0] else json.dumps(json.loads(r[0])) for r in rows]
        self.pending = list(rows)
        self.pending.reverse()

    # Right after a fetch is answered the next batch is read into the empty
    # queue while the caller inserts the answered one: the source works
    # during the insert, not after it. At most one batch more is held; a
    # failure becomes the next fetch's answer.
    def read_ahead(self):
        if self.reader is None or self.pending or self.reader_done or self.ahead_error is not None:
            return
        try:
            self.fill_queue(self.ahead_rows)
        except Exception as e:  # noqa: BLE001 - reported by the next fetch
            self.pending = []
            self.ahead_error = e

    def op_beginWrite(self, req):
        mode = req.get("mode")
        if not self.writable_target or self.reader is not None or self.writer or mode not in ("append", "replace"):
            fail("Invalid write transition")
        obj = self.check_object(req.get("object"))
        q = qualified(self.engine, obj)
        remembered = self.validated.get(q)
        source = req.get("sourceIdentity")
        if remembered is None or not isinstance(source, str) or source == self.identity:
            fail("Write requires distinct source and validated target")
        try:
            parsed = json.loads(source)
        except ValueError:
            parsed = None
        if not isinstance(parsed, list) or not parsed or not isinstance(parsed[0], str):
            fail("Malformed source identity")
        if not self.cross and parsed[0] != self.engine:
            fail("Source and target must use the SAME engine")
        if self.cross and parsed[0] == self.engine:
            fail("crossEngine copy requires DIFFERENT source and target engines")
        if self.engine == "mysql" and mode == "replace":
            fail("MySQL TRUNCATE cannot be transactional")
        self.close_connection()
        self.open_connection(write=True)
        if self.compute_identity() != self.identity:
            fail("Target database identity changed")
        if self.engine == "postgres":
            self.execute("LOCK TABLE " + q + " IN ACCESS EXCLUSIVE MODE")
        elif self.engine == "mysql":
            self.query("SELECT 1 FROM " + q + " LIMIT 0 FOR UPDATE")
        if self.validate_table(obj, mode) != remembered:
            fail("Target schema changed before write; copy refused")
        columns = req.get("columns")
        names = [c["name"] for c in remembered["columns"]]
        if not isinstance(columns, list) or not columns or not all(isinstance(c, str) for c in columns) \
                or len(set(columns)) != len(columns) or not set(columns) <= set(names):
            fail("Invalid destination columns")
        if self.cross:
            probe = "SELECT 1 FROM " + q + " LIMIT 1" + (" FOR UPDATE" if self.engine == "mysql" else "")
            if self.query(probe):
                fail("Target is no longer empty at write time; copy refused")
            if self.engine == "postgres" and self.query(
                    "SELECT 1 FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_depend d "
                    "ON d.classid = 'pg_catalog.pg_constraint'::pg_catalog.regclass AND d.objid = k.oid "
                    "WHERE k.conrelid = %s::oid AND k.contype = 'c' AND d.refclassid IN "
                    "('pg_catalog.pg_proc'::pg_catalog.regclass, 'pg_catalog.pg_operator'::pg_catalog.regclass, "
                    "'pg_catalog.pg_type'::pg_catalog.regclass) AND d.refobjid >= 16384", [remembered["key"][0]]):
                fail("Target has a CHECK constraint calling a non-builtin function/operator/type; "
                     "refused to avoid executing it during copy")
            for c in remembered["columns"]:
                if c["name"] in columns or c["managed"]:
                    continue
                if c["default"] is not None and not default_is_safe(self.engine, c["default"]):
                    fail("Target column has an unverified executable default and is not being written; copy refused")
        cols = ", ".join(ident(self.engine, c) for c in columns)
        self.write_columns = list(columns)
        if self.engine == "postgres":
            # psycopg reads percent signs as placeholders: those of names are doubled.
            self.insert_sql = "INSERT INTO " + q.replace("%", "%%") + " (" + cols.replace("%", "%%") \
                + ") OVERRIDING SYSTEM VALUE VALUES "
            self.pg_statements = {}
        elif self.engine == "mysql" and self.mysql_kind == "pymysql":
            self.insert_prefix = "INSERT INTO " + q + " (" + cols + ") VALUES "
        else:
            self.insert_sql = "INSERT INTO " + q + " (" + cols + ") VALUES (" + ", ".join(["?"] * len(columns)) + ")"
        if mode == "replace":
            if self.engine == "postgres":
                self.execute("TRUNCATE TABLE " + q)
            elif self.engine == "sqlite":
                self.execute("DELETE FROM " + q)
        self.writer = True
        return None

    def op_insert(self, req):
        rows = req.get("rows")
        if not self.writer or not isinstance(rows, list) or not 1 <= len(rows) <= MAX_ROWS:
            fail("Insert requires an active table transaction and bounded rows")
        width = len(self.write_columns)
        if self.insert_prefix is not None:
            count = self.insert_pymysql(rows, width)
            if count != len(rows):
                fail("Unexpected inserted row count")
            return count
        values = []
        for row in rows:
            if not isinstance(row, list) or len(row) != width:
                fail("Invalid row width")
            values.append([v if v is None or v.__class__ is str else decode_value(v) for v in row])
        if self.engine == "postgres":
            count = self.insert_postgres(values)
        else:
            cur = self.cursor()
            try:
                cur.executemany(self.insert_sql, values)
                count = cur.rowcount
            finally:
                cur.close()
        if count != len(values):
            fail("Unexpected inserted row count")
        return count

    def insert_postgres(self, values):
        # One statement per chunk of rows, each value a bound parameter:
        # a statement per row costs a round of the driver's pipeline each.
        # A column of bytes goes in binary form, which the driver passes as
        # it is rather than escaping it as text.
        width = len(self.write_columns)
        per = max(1, min(1000, PG_MAX_PARAMS // width))
        total = 0
        cur = self.db.cursor()
        try:
            for start in range(0, len(values), per):
                chunk = values[start:start + per]
                marks = tuple("%b" if all(r[i].__class__ is bytes or r[i] is None for r in chunk) else "%s" for i in range(width))
                sql = self.pg_statements.get((len(chunk), marks))
                if sql is None:
                    row = "(" + ", ".join(marks) + ")"
                    sql = self.insert_sql + ", ".join([row] * len(chunk))
                    self.pg_statements[(len(chunk), marks)] = sql
                cur.execute(sql, [v for r in chunk for v in r])
                total += cur.rowcount
        finally:
            cur.close()
        return total

    def insert_pymysql(self, rows, width):
        # PyMySQL quotes each parameter itself (following the server's
        # NO_BACKSLASH_ESCAPES status) and cannot raise warnings as errors,
        # so a statement that leaves a warning fails the write. Every row is
        # checked, decoded and quoted before the first statement is sent.
        # A text goes straight to the driver's string escape, which is what
        # its literal() does with one; a typed value is decoded first.
        lit, esc = self.db.literal, self.db.escape_string
        texts = []
        for row in rows:
            if not isinstance(row, list) or len(row) != width:
                fail("Invalid row width")
            texts.append("(" + ",".join(["'" + esc(v) + "'" if v.__class__ is str else lit(decode_value(v)) for v in row]) + ")")
        total = 0
        cur = self.db.cursor()
        try:
            pending, size = [], len(self.insert_prefix)
            for text in texts + [None]:
                if pending and (text is None or size + len(text) + 1 > MYSQL_STATEMENT_BYTES):
                    cur.execute(self.insert_prefix + ",".join(pending))
                    total += cur.rowcount
                    result = getattr(cur, "_result", None)
                    warnings = getattr(result, "warning_count", None)
                    if warnings is None:
                        cur.execute("SHOW COUNT(*) WARNINGS")
                        warnings = cur.fetchone()[0]
                    if warnings:
                        fail("MySQL reported a warning while inserting; copy refused")
                    pending, size = [], len(self.insert_prefix)
                if text is not None:
                    pending.append(text)
                    size += len(text) + 1
        finally:
            cur.close()
        return total

    def op_commit(self, req):
        if not self.writer:
            fail("No active write transaction")
        if self.engine == "postgres":
            self.db.execute("COMMIT")
        else:
            cur = self.db.cursor()
            cur.execute("COMMIT")
            cur.close()
        self.writer = False
        self.finished = True
        self.validated = {}
        return None

    def op_rollback(self, req):
        self.end_reader()
        self.rollback_quietly()
        self.writer = False
        self.finished = True
        return None

    op_close = op_rollback

    def end_reader(self):
        reader, self.reader = self.reader, None
        self.pending = []
        if reader is not None:
            try:
                reader.close()
            except Exception:
                pass

    def dispatch(self, req):
        op = req.get("op")
        if self.finished and op not in ("identity", "close"):
            fail("Copy session is finished; only close is allowed")
        handler = getattr(self, "op_" + op, None) if isinstance(op, str) and op != "open" else None
        if handler is None:
            fail("Unknown copy operation")
        return handler(req)

    def shutdown(self):
        self.end_reader()
        self.close_connection()


class RawJson:
    """An answer value already written as JSON text."""

    def __init__(self, text):
        self.text = text


# ---- the loop -----------------------------------------------------------------------

def error_text(e):
    if isinstance(e, WorkerError):
        return str(e)
    if isinstance(e, DriverMissing):
        return DRIVER_MISSING
    if isinstance(e, ImportError):
        return DRIVER_MISSING
    # The driver's message can hold SQL, credentials or row values: only the
    # class and the server's code leave the worker.
    name = type(e).__name__
    code = getattr(e, "sqlstate", None)
    if code is None:
        code = getattr(e, "errno", None)
    if code is None and getattr(e, "args", None) and isinstance(e.args[0], int):
        code = e.args[0]
    return name + (": " + str(code) if code is not None else "")


def answer(out, ok, value):
    if ok:
        body = value.text if isinstance(value, RawJson) else json.dumps(value, ensure_ascii=True, allow_nan=False)
        line = '{"ok": true, "value": ' + body + "}"
    else:
        line = json.dumps({"ok": False, "error": value}, ensure_ascii=True)
    if len(line) + 1 > MAX_BYTES:
        return answer(out, False, "Copy response exceeds 8 MiB; reduce batchRows or large cell size")
    out.write((line + "\n").encode("ascii"))
    out.flush()
    return ok


def main():
    last = [time.monotonic()]

    def watchdog():
        while True:
            time.sleep(1)
            if time.monotonic() - last[0] > IDLE_SECONDS:
                # Ends at once, committing nothing: the server rolls back.
                os._exit(1)

    threading.Thread(target=watchdog, daemon=True).start()
    stdin, out = sys.stdin.buffer, sys.stdout.buffer
    worker = None
    status = 0
    try:
        while True:
            line = stdin.readline(MAX_BYTES + 1)
            last[0] = time.monotonic()
            if not line:
                break
            try:
                if len(line) > MAX_BYTES or not line.endswith(b"\n"):
                    fail("Copy request exceeds 8 MiB")
                try:
                    req = json.loads(line.decode("utf-8"))
                except ValueError:
                    fail("Malformed copy request")
                if not isinstance(req, dict):
                    fail("Malformed copy request")
                if worker is None:
                    if req.get("op") != "open":
                        fail("First operation must be open")
                    worker = Worker(req)
                    value = None
                else:
                    value = worker.dispatch(req)
            except Exception as e:  # noqa: BLE001 - every failure poisons the session
                answer(out, False, error_text(e))
                status = 1
                break
            if not answer(out, True, value):
                status = 1
                break
            if req.get("op") == "close":
                break
            if req.get("op") == "fetch":
                worker.read_ahead()
    finally:
        if worker is not None:
            try:
                worker.shutdown()
            except Exception:
                pass
    return status


sys.exit(main())
