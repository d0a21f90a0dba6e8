// The pure layer under every database feature: the connection record and its
// rules, each client's argument vector and environment, quoting, the readers
// of the clients' output, the statement classifiers, the schema queries and
// the reading of a failed run. Nothing here runs or keeps state.
import type { Location } from "../bridge/backend";
import type { Platform } from "../shell/platform";

export type DbEngine = "postgres" | "mysql" | "sqlite";
export const DB_ENGINES: readonly DbEngine[] = ["postgres", "mysql", "sqlite"];
export const ENGINE_LABELS: Record<DbEngine, string> = { postgres: "PostgreSQL", mysql: "MySQL", sqlite: "SQLite" };
export const ENGINE_BADGES: Record<DbEngine, string> = { postgres: "PG", mysql: "MySQL", sqlite: "SQLite" };

export function defaultPortFor(engine: DbEngine): number | undefined {
  return engine === "postgres" ? 5432 : engine === "mysql" ? 3306 : undefined;
}

export interface DbConnection {
  id: string;
  name: string;
  engine: DbEngine;
  location: Location;
  host?: string;
  port?: number;
  user?: string;
  database?: string;
  filePath?: string;
  hasStoredPassword?: boolean;
}

export type ConnectionDraft = Omit<DbConnection, "id" | "hasStoredPassword">;

// psql and sqlite3 print SQL NULL as this, so NULL, "" and 'NULL' stay apart.
export const NULL_SENTINEL = "\u2400PELKO_NULL\u2400";

export type Cell = string | null;
export interface ParsedTable {
  columns: string[];
  rows: Cell[][];
}

export type ClientFailure =
  | { kind: "not-installed"; client: string }
  | { kind: "auth" | "connection" | "transport" | "unknown"; message: string };

export type StatementClass = "empty" | "read-only" | "write";

export const LOCK_TIMEOUT_MS = 10000;
export const STATEMENT_TIMEOUT_MS = 300000;

// ---- connection rules -------------------------------------------------------

const blank = (v: string | undefined) => (v ?? "").trim() === "";

// Absolute for the platform the client runs on: an SSH host is always Linux.
export function isAbsolutePathFor(platform: Platform, path: string): boolean {
  if (platform === "windows") return /^[A-Za-z]:[\\/]/.test(path) || /^(\\\\|\/\/)/.test(path);
  return path.startsWith("/");
}

export function validateConnection(draft: ConnectionDraft, localPlatform: Platform = "linux"): string | undefined {
  if (blank(draft.name)) return "Give the connection a name.";
  if (draft.location.kind === "ssh" && !draft.location.hostId) return "Pick a saved SSH host.";
  if (draft.engine === "sqlite") {
    const path = (draft.filePath ?? "").trim();
    if (!path) return "Give the SQLite database file path.";
    const platform = draft.location.kind === "ssh" ? "linux" : localPlatform;
    if (!isAbsolutePathFor(platform, path)) return 'Use an absolute path — "~" is not expanded.';
    return undefined;
  }
  if (blank(draft.host)) return "Give the database host.";
  const port = draft.port;
  if (typeof port !== "number" || !Number.isInteger(port) || port < 1 || port > 65535) return "Give a valid port (1-65535).";
  if (blank(draft.user)) return "Give the database user.";
  if (blank(draft.database)) return "Give the database name.";
  return undefined;
}

// ---- quoting ----------------------------------------------------------------

// Safe inside the SQL the read-only runs send: PostgreSQL runs them with
// standard_conforming_strings on and MySQL with NO_BACKSLASH_ESCAPES, so a
// backslash in the text is a plain character there.
export const sqlStringLiteral = (text: string) => `'${text.replace(/'/g, "''")}'`;

export function quoteIdentifier(engine: DbEngine, name: string): string {
  return engine === "mysql" ? `\`${name.replace(/`/g, "``")}\`` : `"${name.replace(/"/g, '""')}"`;
}

// ---- names and paths that reach a client ------------------------------------

export function assertSafePostgresDatabaseName(name: string): string {
  // eslint-disable-next-line no-control-regex
  if (/[=\s\u0000-\u001f]/.test(name) || /^postgres(ql)?:\/\//i.test(name)) {
    throw new Error(`Unsafe PostgreSQL database name (looks like a libpq connection string): ${JSON.stringify(name)}`);
  }
  return name;
}

export function assertAbsoluteSqlitePath(path: string): string {
  if (!path.startsWith("/")) throw new Error(`Unsafe SQLite database path (must be absolute, starting with "/"): ${JSON.stringify(path)}`);
  return path;
}

// ---- argument vectors and environments --------------------------------------

export function clientProgram(engine: DbEngine): string {
  return engine === "postgres" ? "psql" : engine === "mysql" ? "mysql" : "sqlite3";
}

const isSet = (v: string | number | undefined): v is string | number => v !== undefined && v !== "";

// MariaDB (the MySQL server Debian ships) knows neither
// `transaction_read_only` nor `max_execution_time`; `SET SESSION TRANSACTION
// READ ONLY` is accepted by both servers.
export const MYSQL_READ_ONLY_INIT =
  "--init-command=SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',NO_BACKSLASH_ESCAPES'); SET SESSION TRANSACTION READ ONLY";

function argvFor(c: DbConnection, sql: string, readOnly: boolean): string[] {
  switch (c.engine) {
    case "postgres": {
      const argv = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-P", "pager=off", "-P", `null=${NULL_SENTINEL}`];
      if (isSet(c.host)) argv.push("-h", c.host);
      if (isSet(c.port)) argv.push("-p", String(c.port));
      if (isSet(c.user)) argv.push("-U", c.user);
      if (isSet(c.database)) argv.push("-d", assertSafePostgresDatabaseName(c.database));
      argv.push("--csv", "-c", sql);
      return argv;
    }
    case "mysql": {
      const argv = ["mysql", "--batch", "--connect-timeout=10", "--protocol=TCP"];
      if (readOnly) argv.push(MYSQL_READ_ONLY_INIT);
      if (isSet(c.host)) argv.push("-h", c.host);
      if (isSet(c.port)) argv.push("-P", String(c.port));
      if (isSet(c.user)) argv.push("-u", c.user);
      argv.push("-e", sql);
      if (isSet(c.database)) argv.push("--", c.database);
      return argv;
    }
    case "sqlite": {
      // -safe refuses .shell, ATTACH, writefile() and extensions; the line
      // feed keeps SQL that begins with "-" or "." from being read as an
      // option or a dot-command.
      const argv = ["sqlite3", "-batch", "-csv", "-header", "-nullvalue", NULL_SENTINEL, "-safe"];
      if (readOnly) argv.push("-readonly");
      argv.push(assertAbsoluteSqlitePath(c.filePath ?? ""), `\n${sql}`);
      return argv;
    }
  }
}

export const clientArgv = (c: DbConnection, sql: string) => argvFor(c, sql, false);
export const readOnlyClientArgv = (c: DbConnection, sql: string) => argvFor(c, sql, true);

export function clientEnv(c: Pick<DbConnection, "engine">, password: string | null | undefined): Record<string, string> {
  if (!password) return {};
  if (c.engine === "postgres") return { PGPASSWORD: password, PGCONNECT_TIMEOUT: "10" };
  if (c.engine === "mysql") return { MYSQL_PWD: password };
  return {};
}

export function readOnlySessionEnv(engine: DbEngine): Record<string, string> {
  return engine === "postgres" ? { PGOPTIONS: "-c standard_conforming_strings=on -c default_transaction_read_only=on" } : {};
}

export function guardedWriteEnv(engine: DbEngine): Record<string, string> {
  return engine === "postgres"
    ? { PGOPTIONS: `-c lock_timeout=${LOCK_TIMEOUT_MS} -c statement_timeout=${STATEMENT_TIMEOUT_MS} -c standard_conforming_strings=on` }
    : {};
}

// Which MySQL-speaking server answers: MariaDB names itself in VERSION().
export type MysqlServerKind = "mysql" | "mariadb";
export const mysqlServerKind = (version: string): MysqlServerKind => (/mariadb/i.test(version) ? "mariadb" : "mysql");
export const SERVER_VERSION_QUERY = "SELECT VERSION();";

// Schema changes under a lock and statement time guard. MariaDB's statement
// limit is `max_statement_time`, in seconds.
export function withWriteTimeouts(engine: DbEngine, sql: string, server: MysqlServerKind = "mysql"): string {
  const n = Math.max(1, Math.round(LOCK_TIMEOUT_MS / 1000));
  if (engine === "mysql") {
    const statementLimit =
      server === "mariadb" ? `max_statement_time=${STATEMENT_TIMEOUT_MS / 1000}` : `max_execution_time=${STATEMENT_TIMEOUT_MS}`;
    return `SET SESSION lock_wait_timeout=${n}, innodb_lock_wait_timeout=${n}, ${statementLimit}; ${sql}`;
  }
  if (engine === "sqlite") return `PRAGMA busy_timeout=${LOCK_TIMEOUT_MS}; ${sql}`;
  return sql;
}

// ---- readers ----------------------------------------------------------------

export const COLUMN_COUNT_ERROR = "Output contains inconsistent column counts. Run one tabular statement at a time.";

interface WidthOptions {
  strictWidth?: boolean;
}

function shapeRows(header: string[], records: { cells: Cell[] }[], strictWidth: boolean | undefined): Cell[][] {
  const width = header.length;
  return records.map(({ cells }) => {
    if (cells.length === width) return cells;
    if (strictWidth) throw new Error(COLUMN_COUNT_ERROR);
    return cells.length > width ? cells.slice(0, width) : [...cells, ...Array<Cell>(width - cells.length).fill(null)];
  });
}

export interface CsvOptions extends WidthOptions {
  delimiter?: string;
  nullToken?: string;
  completeRecordsOnly?: boolean;
}

// Where the CSV reader puts what it finds: the header's names once its
// record has ended, then each row as its place in the text it was read
// from (the text, where its record starts, and its count of fields). A
// large result is 1.1 M cells; as separate strings they cost the webview
// several times the reading itself, so a cell's string is made only when
// it is read. Its fields' places are found again then, a row at a time.
// Kept for every field as the text arrived (nine bytes a field, in arrays
// that double as they fill), they made the webview's pass over 11 M
// characters take 45-120 ms, against 20 ms for the same pass into arrays
// made beforehand and 7 ms for the bare scan: nearly all of it went into
// making that memory.
class CsvCells {
  header: string[] | null = null;
  readonly texts: string[] = [];
  rowCount = 0;
  rowText = new Int32Array(1024);
  rowStart = new Int32Array(1024);
  rowWidth = new Int32Array(1024);
  // The row whose fields `places` holds (-1: none yet).
  private placesRow = -1;
  private placesWidth = 0;
  private readonly places = new FieldPlaces();

  constructor(
    readonly delim: number,
    readonly nullToken: string,
  ) {}

  // The record that starts at `start` in `text` has ended after `width`
  // fields; `text` is `texts[textIndex]` once a row of it is kept (-1
  // before). Returns the text's index from then on.
  endRecord(text: string, textIndex: number, start: number, width: number): number {
    if (this.header === null) {
      const places = new FieldPlaces();
      const count = recordFields(text, start, this.delim, this.nullToken, places);
      const names: string[] = [];
      for (let f = 0; f < count; f++) names.push(fieldValue(text, places, f) ?? this.nullToken);
      this.header = names;
      return textIndex;
    }
    if (textIndex < 0) textIndex = this.texts.push(text) - 1;
    const r = this.rowCount;
    if (r === this.rowText.length) {
      this.rowText = grown(this.rowText);
      this.rowStart = grown(this.rowStart);
      this.rowWidth = grown(this.rowWidth);
    }
    this.rowText[r] = textIndex;
    this.rowStart[r] = start;
    this.rowWidth[r] = width;
    this.rowCount = r + 1;
    return textIndex;
  }

  // Field `column` of row `row` (both in range; null past the row's end).
  cell(row: number, column: number): Cell {
    if (column >= this.rowWidth[row]) return null;
    const text = this.texts[this.rowText[row]];
    if (row !== this.placesRow) {
      this.placesWidth = recordFields(text, this.rowStart[row], this.delim, this.nullToken, this.places);
      this.placesRow = row;
    }
    return column < this.placesWidth ? fieldValue(text, this.places, column) : null;
  }
}

// The fields of one record: start, end, and whether plain, NULL or quoted.
class FieldPlaces {
  start = new Int32Array(64);
  end = new Int32Array(64);
  kind = new Uint8Array(64);

  set(f: number, start: number, end: number, kind: number): void {
    if (f === this.start.length) {
      this.start = grown(this.start);
      this.end = grown(this.end);
      const kinds = new Uint8Array(this.kind.length * 2);
      kinds.set(this.kind);
      this.kind = kinds;
    }
    this.start[f] = start;
    this.end[f] = end;
    this.kind[f] = kind;
  }
}

function grown(a: Int32Array<ArrayBuffer>): Int32Array<ArrayBuffer> {
  const b = new Int32Array(a.length * 2);
  b.set(a);
  return b;
}

const PLAIN = 0;
const NULL_FIELD = 1;
const QUOTED = 2;

// A field's value: a quoted one has its quotes taken off and "" read as
// one quote; text after the closing quote still belongs to the field.
function fieldValue(text: string, places: FieldPlaces, f: number): Cell {
  const kind = places.kind[f];
  if (kind === NULL_FIELD) return null;
  const start = places.start[f];
  const end = places.end[f];
  if (kind === PLAIN) return text.slice(start, end);
  let quoted = "";
  let j = start + 1;
  for (;;) {
    const q = text.indexOf('"', j);
    if (q < 0 || q >= end) {
      // Only a quote the text never closes runs to the field's end.
      return quoted + text.slice(j, end);
    }
    if (q + 1 < end && text.charCodeAt(q + 1) === 34) {
      quoted += text.slice(j, q + 1);
      j = q + 2;
      continue;
    }
    return (quoted === "" ? text.slice(j, q) : quoted + text.slice(j, q)) + text.slice(q + 1, end);
  }
}

// The end of the field that starts at `i` (a quote there opens a quoted
// one): its delimiter, its line break or the text's end. With `final`
// the text is all there is: a quote it never closes runs to its end.
// Otherwise -1 where more text could still change where it ends.
function fieldEnd(text: string, i: number, delim: number, final: boolean): number {
  const n = text.length;
  let k = i;
  if (text.charCodeAt(i) === 34) {
    let j = i + 1;
    for (;;) {
      const q = text.indexOf('"', j);
      if (q < 0) {
        if (!final) return -1;
        j = n;
        break;
      }
      if (q + 1 >= n && !final) return -1;
      if (text.charCodeAt(q + 1) === 34) {
        j = q + 2;
        continue;
      }
      j = q + 1;
      break;
    }
    k = j;
  }
  while (k < n) {
    const c = text.charCodeAt(k);
    if (c === delim || c === 10 || c === 13) break;
    k++;
  }
  return k;
}

// The fields of the record that starts at `start` in `text` as the reader
// found them, into `places`; returns their count. A record the reader
// kept ended at a line break or at the end of the whole output, so the
// text up to there decides every field, as it did for the reader.
function recordFields(text: string, start: number, delim: number, nullToken: string, places: FieldPlaces): number {
  const n = text.length;
  const nullLength = nullToken.length;
  let f = 0;
  let i = start;
  for (;;) {
    const k = fieldEnd(text, i, delim, true);
    const kind = i < n && text.charCodeAt(i) === 34 ? QUOTED : k - i === nullLength && text.startsWith(nullToken, i) ? NULL_FIELD : PLAIN;
    places.set(f++, i, k, kind);
    if (k >= n) return f;
    if (text.charCodeAt(k) !== delim) return f;
    i = k + 1;
    // A delimiter at the very end leaves one empty field behind it.
    if (i >= n) {
      places.set(f++, n, n, nullLength === 0 ? NULL_FIELD : PLAIN);
      return f;
    }
  }
}

// One pass over `text` from `from` (a record's start) by character codes,
// counting each record's fields and noting each record as it ends. With
// `final` the text is the whole rest of the output and its end ends the
// last record (kept unless `completeRecordsOnly`); otherwise more text may
// follow, and reading stops at the start of the first record whose end is
// not yet known (a line break that the next text could still change, a CR
// before a possible LF or a quote before a possible second one, counts as
// unknown). Returns where reading stopped: the text's length once
// everything was taken.
//
// Unquoted fields are found by a plain loop over the character codes: in
// the webview's engine that is several times faster than a search call per
// field (fields are short).
function readCsvRecords(text: string, from: number, into: CsvCells, final: boolean, completeRecordsOnly: boolean): number {
  const n = text.length;
  const delim = into.delim;
  let recordStart = from;
  let fields = 0;
  let textIndex = -1;
  // A record has begun since the last line break (the end may cut it).
  let open = false;
  let i = from;
  while (i < n) {
    open = true;
    let k: number;
    if (text.charCodeAt(i) === 34) {
      k = fieldEnd(text, i, delim, final);
      if (k < 0) return recordStart;
    } else {
      k = i;
      while (k < n) {
        const c = text.charCodeAt(k);
        if (c === delim || c === 10 || c === 13) break;
        k++;
      }
    }
    fields++;
    i = k;
    if (i >= n) break;
    const c = text.charCodeAt(i);
    if (c === delim) {
      i++;
      // A delimiter at the very end leaves one empty field behind it.
      if (i >= n && final) fields++;
      continue;
    }
    if (c === 13 && i + 1 >= n && !final) return recordStart;
    i += c === 13 && text.charCodeAt(i + 1) === 10 ? 2 : 1;
    textIndex = into.endRecord(text, textIndex, recordStart, fields);
    fields = 0;
    open = false;
    recordStart = i;
  }
  if (!final) return recordStart;
  if (open && !completeRecordsOnly) into.endRecord(text, textIndex, recordStart, fields);
  return n;
}

// A query result's rows, each cell's string made when it is read: the grid
// reads its first rows, an export or a chart all of them when asked. Rows
// shorter than the header read NULL in the missing cells, longer ones are
// cut to the header's width.
export class ResultTable {
  readonly columns: string[];
  readonly length: number;
  private readonly cells: CsvCells | null;
  private readonly plain: Cell[][] | null;

  private constructor(columns: string[], length: number, cells: CsvCells | null, plain: Cell[][] | null) {
    this.columns = columns;
    this.length = length;
    this.cells = cells;
    this.plain = plain;
  }

  static ofRows(table: ParsedTable): ResultTable {
    return new ResultTable(table.columns, table.rows.length, null, table.rows);
  }

  static ofCsv(cells: CsvCells, strictWidth: boolean | undefined): ResultTable {
    if (cells.header === null) return new ResultTable([], 0, null, []);
    const width = cells.header.length;
    if (strictWidth) for (let r = 0; r < cells.rowCount; r++) if (cells.rowWidth[r] !== width) throw new Error(COLUMN_COUNT_ERROR);
    return new ResultTable(cells.header, cells.rowCount, cells, null);
  }

  cell(row: number, column: number): Cell {
    if (row < 0 || row >= this.length || column < 0 || column >= this.columns.length) return null;
    if (this.plain) return this.plain[row][column] ?? null;
    return this.cells!.cell(row, column);
  }

  row(row: number): Cell[] {
    if (this.plain) return this.plain[row];
    const out: Cell[] = [];
    for (let c = 0; c < this.columns.length; c++) out.push(this.cell(row, c));
    return out;
  }

  // The rows from `from` up to `to` as arrays (all of them by default).
  rows(from = 0, to = this.length): Cell[][] {
    const end = Math.min(to, this.length);
    if (this.plain) return from === 0 && end === this.length ? this.plain : this.plain.slice(from, end);
    const out: Cell[][] = [];
    for (let r = Math.max(0, from); r < end; r++) out.push(this.row(r));
    return out;
  }

  some(test: (cell: Cell) => boolean): boolean {
    for (let r = 0; r < this.length; r++) for (let c = 0; c < this.columns.length; c++) if (test(this.cell(r, c))) return true;
    return false;
  }

  toParsed(): ParsedTable {
    return { columns: this.columns, rows: this.rows() };
  }
}

// A psql result at the output cap is 16 Mi characters, so this reader is
// on the path of every large query.
export function parseCsvTable(input: string, options: CsvOptions = {}): ParsedTable {
  return readCsvTable(input, options).toParsed();
}

function readCsvTable(input: string, options: CsvOptions): ResultTable {
  const text = input.charCodeAt(0) === 0xfeff ? input.slice(1) : input;
  const into = new CsvCells((options.delimiter ?? ",").charCodeAt(0), options.nullToken ?? "");
  readCsvRecords(text, 0, into, true, options.completeRecordsOnly === true);
  return ResultTable.ofCsv(into, options.strictWidth);
}

// Above this much text still unread (one record longer than this, a huge
// quoted field say) the reader stops reading as the text comes and reads
// the rest once at the end, so a long record is never read again and again.
export const CSV_STREAM_CARRY_LIMIT = 1 << 20;

// The CSV reader for output that arrives in pieces: `push` each piece as it
// comes, `table` once it has all come gives what `parseCsvTable` gives for
// the pieces joined. Complete records are read as the pieces arrive, in a
// task of their own after the one that delivered them (that one still has
// to acknowledge the output to the core, which waits for it), so a large
// result is mostly read while its rest is still on the way.
export class CsvTableReader {
  private readonly into: CsvCells;
  private carry = "";
  private pending: string[] = [];
  private started = false;
  // Reading as the text comes has stopped (see CSV_STREAM_CARRY_LIMIT).
  private deferred = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private done = false;

  constructor(options: Pick<CsvOptions, "delimiter" | "nullToken"> = {}) {
    this.into = new CsvCells((options.delimiter ?? ",").charCodeAt(0), options.nullToken ?? "");
  }

  push(text: string): void {
    if (this.done) throw new Error("CSV reader already finished");
    if (!text) return;
    this.pending.push(text);
    if (!this.deferred && this.timer === null) this.timer = setTimeout(() => this.read(), 0);
  }

  // All text so far that is not yet read, a leading byte-order mark dropped.
  private takeText(): string {
    let text = this.pending.length === 1 && !this.carry ? this.pending[0] : this.carry + this.pending.join("");
    this.pending = [];
    this.carry = "";
    if (!this.started && text) {
      this.started = true;
      if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
    }
    return text;
  }

  private read(): void {
    this.timer = null;
    if (this.done || this.deferred || !this.pending.length) return;
    const pieces = this.pending;
    this.pending = [];
    for (let p = 0; p < pieces.length; p++) {
      let piece = pieces[p];
      if (!this.started) {
        this.started = true;
        if (piece.charCodeAt(0) === 0xfeff) piece = piece.slice(1);
      }
      this.readPiece(piece);
      if (this.carry.length > CSV_STREAM_CARRY_LIMIT) {
        this.deferred = true;
        this.pending = pieces.slice(p + 1);
        return;
      }
    }
  }

  // One piece after the text left over from those before it. The record
  // the leftover began is read with the piece only up to its first line
  // feed; where that ends it, the rest is read in the piece itself, so the
  // piece's text is kept as it came instead of copied onto the leftover.
  private readPiece(piece: string): void {
    let text = piece;
    let from = 0;
    if (this.carry) {
      const lf = piece.indexOf("\n");
      if (lf < 0) text = this.carry + piece;
      else {
        const head = this.carry + piece.slice(0, lf + 1);
        const stop = readCsvRecords(head, 0, this.into, false, false);
        if (stop === head.length) from = lf + 1;
        else text = head.slice(stop) + piece.slice(lf + 1);
      }
    }
    const stop = readCsvRecords(text, from, this.into, false, false);
    this.carry = stop < text.length ? text.slice(stop) : "";
  }

  table(options: Pick<CsvOptions, "completeRecordsOnly" | "strictWidth"> = {}): ResultTable {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (!this.done) {
      this.done = true;
      readCsvRecords(this.takeText(), 0, this.into, true, options.completeRecordsOnly === true);
    }
    return ResultTable.ofCsv(this.into, options.strictWidth);
  }
}

export interface MysqlBatchOptions extends WidthOptions {
  completeRecordsOnly?: boolean;
  queryOutput?: boolean;
}

const MYSQL_ESCAPES: Record<string, string> = { t: "\t", n: "\n", r: "\r", "0": "\0", "\\": "\\" };

export function unescapeMysql(field: string): string {
  if (!field.includes("\\")) return field;
  return field.replace(/\\([\s\S])/g, (_, c: string) => MYSQL_ESCAPES[c] ?? c);
}

export function parseMysqlBatch(input: string, options: MysqlBatchOptions = {}): ParsedTable {
  let text = input;
  if (text === "") return { columns: [], rows: [] };
  if (options.completeRecordsOnly) {
    const last = text.lastIndexOf("\n");
    text = last < 0 ? "" : text.slice(0, last + 1);
    if (text === "") return { columns: [], rows: [] };
  }
  let lines: string[];
  if (options.queryOutput) {
    lines = text.split("\n");
    if (lines.length && lines[lines.length - 1] === "") lines.pop();
  } else {
    lines = text.split(/\r?\n/);
    while (lines.length && lines[lines.length - 1] === "") lines.pop();
  }
  if (!lines.length) return { columns: [], rows: [] };
  const [head, ...body] = lines;
  const columns = head.split("\t").map((h) => (options.queryOutput ? h : unescapeMysql(h)));
  const rows = body.map((line) => ({
    cells: line.split("\t").map((f): Cell => (f === "\\N" && !options.queryOutput ? null : unescapeMysql(f))),
  }));
  return { columns, rows: shapeRows(columns, rows, options.strictWidth) };
}

export function parseSchemaListing(engine: DbEngine, stdout: string): ParsedTable {
  return engine === "mysql" ? parseMysqlBatch(stdout) : parseCsvTable(stdout, { nullToken: NULL_SENTINEL });
}

export const NOT_TABULAR_ERROR = "This statement does not have a reliably tabular result. Output is shown as text.";
export const MYSQL_VERTICAL_ERROR = "MySQL vertical output is shown as text.";

export function parseQueryOutput(engine: DbEngine, stdout: string, truncated: boolean, sql: string): ParsedTable {
  if (!hasReliableTabularResult(sql, engine)) throw new Error(NOT_TABULAR_ERROR);
  if (engine === "mysql") {
    if (/^\*+ \d+\. row \*+(\r?\n|$)/.test(stdout)) throw new Error(MYSQL_VERTICAL_ERROR);
    return parseMysqlBatch(stdout, { queryOutput: true, strictWidth: true, completeRecordsOnly: truncated });
  }
  return parseCsvTable(stdout, { nullToken: NULL_SENTINEL, strictWidth: true, completeRecordsOnly: truncated });
}

// A reader that takes a query's output as it arrives (see CsvTableReader),
// for the engines whose output is CSV and a statement read as a table;
// null where the output is read whole once it has come.
export function queryOutputReader(engine: DbEngine, sql: string): CsvTableReader | null {
  if (engine === "mysql" || !hasReliableTabularResult(sql, engine)) return null;
  return new CsvTableReader({ nullToken: NULL_SENTINEL });
}

// `parseQueryOutput` of a run's output, from the reader that was given its
// pieces when `queryOutputReader` made one (it makes one only where the
// output is read as a CSV table).
export function readQueryOutput(engine: DbEngine, output: { stdout: string; truncated: boolean }, sql: string, reader: CsvTableReader | null): ResultTable {
  if (!reader) return ResultTable.ofRows(parseQueryOutput(engine, output.stdout, output.truncated, sql));
  return reader.table({ strictWidth: true, completeRecordsOnly: output.truncated });
}

export const MYSQL_NULL_WARNING =
  "MySQL batch output uses the same text for SQL NULL and the string 'NULL'. These cells remain text in the grid and exports; their types cannot be recovered from this output.";

export function mysqlNullWarnings(engine: DbEngine, table: ParsedTable | ResultTable): string[] {
  if (engine !== "mysql") return [];
  const hasNullText = table instanceof ResultTable ? table.some((cell) => cell === "NULL") : table.rows.some((r) => r.includes("NULL"));
  return hasNullText ? [MYSQL_NULL_WARNING] : [];
}

// ---- classifiers ------------------------------------------------------------

const READ_VERBS = new Set(["select", "with", "show", "explain", "desc", "describe", "values"]);
const WRITE_WORDS =
  /\b(insert|update|delete|merge|drop|alter|truncate|create|grant|revoke|call|replace|attach|detach|reindex|vacuum|into)\b/i;

// The text without comments and with every quoted literal reduced to a
// space and its quote character.
function stripCommentsAndStrings(sql: string): string {
  let out = "";
  let i = 0;
  const n = sql.length;
  while (i < n) {
    const c = sql[i];
    if (c === "-" && sql[i + 1] === "-") {
      const end = sql.indexOf("\n", i);
      i = end < 0 ? n : end;
    } else if (c === "/" && sql[i + 1] === "*") {
      const end = sql.indexOf("*/", i + 2);
      i = end < 0 ? n : end + 2;
    } else if (c === "'" || c === '"') {
      let j = i + 1;
      for (;;) {
        const q = sql.indexOf(c, j);
        if (q < 0) {
          j = n;
          break;
        }
        if (sql[q + 1] === c) j = q + 2;
        else {
          j = q + 1;
          break;
        }
      }
      out += " " + c;
      i = j;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

export function classifyStatements(sql: string): StatementClass {
  const text = stripCommentsAndStrings(sql);
  const pieces = text
    .split(";")
    .map((p) => p.trim())
    .filter((p) => p !== "");
  if (!pieces.length) return "empty";
  // A backslash outside quotes is a client command for mysql (`\!` runs a
  // shell) and never plain SQL: it counts as a write for every engine.
  if (text.includes("\\")) return "write";
  for (const piece of pieces) {
    const verb = (/^[A-Za-z]*/.exec(piece)?.[0] ?? "").toLowerCase();
    if (!READ_VERBS.has(verb) || WRITE_WORDS.test(piece)) return "write";
  }
  return "read-only";
}

const TABULAR_VERBS = new Set(["select", "with", "values", "table", "show", "explain", "desc", "describe"]);
const DOLLAR_TAG = /\$([A-Za-z_][A-Za-z0-9_]*)?\$/y;
const NON_TABULAR_WORDS = /\b(into|insert|update|delete|merge|call|execute)\b/i;

export function hasReliableTabularResult(sql: string, engine: DbEngine = "postgres"): boolean {
  const mysql = engine === "mysql";
  const postgres = engine === "postgres";
  let rest = "";
  let i = 0;
  const n = sql.length;
  const isSpace = (c: string | undefined) => c === undefined || /\s/.test(c);
  while (i < n) {
    const c = sql[i];
    if (c === "-" && sql[i + 1] === "-" && (!mysql || isSpace(sql[i + 2]))) {
      const end = sql.indexOf("\n", i);
      i = end < 0 ? n : end;
      rest += " ";
      continue;
    }
    if (mysql && c === "#") {
      const end = sql.indexOf("\n", i);
      i = end < 0 ? n : end;
      rest += " ";
      continue;
    }
    if (c === "/" && sql[i + 1] === "*") {
      const after = sql[i + 2];
      if (after === "!" || ((after === "M" || after === "m") && sql[i + 3] === "!")) return false;
      let depth = 1;
      let j = i + 2;
      while (j < n && depth > 0) {
        if (sql[j] === "*" && sql[j + 1] === "/") {
          depth--;
          j += 2;
        } else if (postgres && sql[j] === "/" && sql[j + 1] === "*") {
          depth++;
          j += 2;
        } else j++;
      }
      if (depth > 0) return false;
      i = j;
      rest += " ";
      continue;
    }
    if (c === "'" || c === '"' || c === "`" || c === "[") {
      const close = c === "[" ? "]" : c;
      let j = i + 1;
      let closed = false;
      while (j < n) {
        const d = sql[j];
        if (d === "\\") return false;
        if (mysql && (d === "\r" || d === "\n" || d === "\t")) return false;
        if (d === close) {
          if (sql[j + 1] === close) {
            j += 2;
            continue;
          }
          closed = true;
          j++;
          break;
        }
        j++;
      }
      if (!closed) return false;
      rest += " quoted ";
      i = j;
      continue;
    }
    if (postgres && c === "$") {
      DOLLAR_TAG.lastIndex = i;
      const tag = DOLLAR_TAG.exec(sql);
      if (tag) {
        const end = sql.indexOf(tag[0], i + tag[0].length);
        if (end < 0) return false;
        rest += " quoted ";
        i = end + tag[0].length;
        continue;
      }
    }
    if (c === "\\") return false;
    rest += c;
    i++;
  }
  const pieces = rest
    .split(";")
    .map((p) => p.trim())
    .filter((p) => p !== "");
  if (pieces.length !== 1) return false;
  const verb = (/^([A-Za-z]+)\b/.exec(pieces[0])?.[1] ?? "").toLowerCase();
  return TABULAR_VERBS.has(verb) && !NON_TABULAR_WORDS.test(pieces[0]);
}

// ---- schema queries ---------------------------------------------------------

export function schemasQuery(engine: DbEngine): string | undefined {
  if (engine === "postgres")
    return "SELECT schema_name FROM information_schema.schemata WHERE schema_name NOT IN ('pg_catalog','information_schema') ORDER BY 1;";
  if (engine === "mysql")
    return "SELECT schema_name FROM information_schema.schemata WHERE schema_name NOT IN ('mysql','information_schema','performance_schema','sys') ORDER BY 1;";
  return undefined;
}

const defaultSchema = (engine: DbEngine, schema: string | undefined) => schema ?? (engine === "postgres" ? "public" : "");

export function tablesQuery(engine: DbEngine, schema?: string): string {
  if (engine === "sqlite") return "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY 1;";
  return `SELECT table_name FROM information_schema.tables WHERE table_schema = ${sqlStringLiteral(defaultSchema(engine, schema))} ORDER BY 1;`;
}

export function columnsQuery(engine: DbEngine, schema: string | undefined, table: string): string {
  if (engine === "sqlite")
    return `SELECT name AS column_name, type AS data_type, CASE "notnull" WHEN 1 THEN 'NO' ELSE 'YES' END AS is_nullable FROM pragma_table_info(${sqlStringLiteral(table)}) ORDER BY cid;`;
  return `SELECT column_name, data_type, is_nullable FROM information_schema.columns WHERE table_schema = ${sqlStringLiteral(defaultSchema(engine, schema))} AND table_name = ${sqlStringLiteral(table)} ORDER BY ordinal_position;`;
}

export function previewQuery(engine: DbEngine, schema: string | undefined, table: string, limit?: number): string {
  const n = typeof limit === "number" && Number.isInteger(limit) && limit > 0 ? limit : 100;
  const target =
    engine === "sqlite" || !schema ? quoteIdentifier(engine, table) : `${quoteIdentifier(engine, schema)}.${quoteIdentifier(engine, table)}`;
  return `SELECT * FROM ${target} LIMIT ${n};`;
}

// ---- failures ---------------------------------------------------------------

const MISSING_PROGRAM = /command not found|not found|no such file or directory|executable file not found|ENOENT/i;
const AUTH_FAILURE = /password authentication failed|access denied for user|authentication failed|no password supplied|peer authentication failed/i;
// MariaDB's client says "Can't connect to server on …" where MySQL's names
// "MySQL server".
const CONNECTION_FAILURE =
  /could not connect to server|connection refused|unknown mysql server host|can.?t connect to ((mysql|local) )?(server|mysql)|unable to open database file|server closed the connection unexpectedly|no route to host|\btimed? ?out\b|connection to server.*failed|could not translate host name/i;

const namesClient = (text: string, client: string) => new RegExp(`\\b${client}\\b`).test(text);

export function classifyClientFailure(
  engine: DbEngine,
  run: { launchError?: string; code?: number | null; stderr?: string },
): ClientFailure {
  const client = clientProgram(engine);
  if (run.launchError !== undefined) {
    if (MISSING_PROGRAM.test(run.launchError) && namesClient(run.launchError, client)) return { kind: "not-installed", client };
    return { kind: "transport", message: run.launchError };
  }
  const stderr = (run.stderr ?? "").trim();
  if (run.code === 127 && MISSING_PROGRAM.test(stderr) && namesClient(stderr, client)) return { kind: "not-installed", client };
  if (AUTH_FAILURE.test(stderr)) return { kind: "auth", message: stderr || "Authentication failed." };
  if (CONNECTION_FAILURE.test(stderr)) return { kind: "connection", message: stderr || "Could not reach the database." };
  return { kind: "unknown", message: stderr || `${client} exited with a non-zero status.` };
}

export function failureText(f: ClientFailure): string {
  switch (f.kind) {
    case "not-installed":
      return `${f.client} isn't installed on the target host. Install it, then retry.`;
    case "auth":
      return `Authentication failed: ${f.message}`;
    case "connection":
      return `Couldn't reach the database: ${f.message}`;
    default:
      return f.message;
  }
}
