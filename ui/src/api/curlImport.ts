// A pasted curl command turned into a request, and a request written out as
// a curl command line. Import never runs a shell: its own word splitter
// reads the quoting a POSIX shell would, and refuses what would need a shell
// (operators, command substitution) or a file (config files, uploads,
// file-backed data, cookie files). Copy keeps {{name}} placeholders, never
// reads a secret variable and redacts literal sensitive header values.
import { toGraphqlRequest } from "./graphql";
import { API_METHODS, isCredentialVariableName, isSensitiveName, TEXT as MODEL_TEXT, type ApiPair, type ApiRequest, type BodyMode, type GraphqlOperation } from "./model";
import { buildCurlArgv, TRANSPORT_TEXT, VALIDATION_CONFIG_PATH } from "./transport";

export type Result<T> = { ok: true; value: T } | { ok: false; error: string };

export const CURL_TEXT = {
  nul: "Commands cannot contain NUL bytes.",
  hex: "Invalid ANSI-C hexadecimal escape.",
  unicode: "Invalid ANSI-C Unicode escape.",
  control: "Unfinished ANSI-C control escape.",
  ansiEnd: "Unfinished ANSI-C escape.",
  backslashEnd: "Unfinished backslash escape.",
  substitution: "Shell command substitutions are not supported. Paste literal values.",
  operator: "Paste one cURL command without shell operators; quote URLs and values.",
  unclosed: "Unclosed quote in cURL command.",
  start: "Start the command with curl.",
  secondUrl: "Import supports one request URL at a time.",
  fileOptions: "File/config and multipart options are not supported. Paste literal headers and body instead.",
  next: "Import supports one request at a time.",
  missing: (option: string) => `Missing value for ${option}.`,
  header: "Headers must use Name: value or Name; for an empty value.",
  cookieFile: "Cookie files are not supported. Paste cookies as name=value.",
  fileData: "File-backed data is not supported. Paste the file contents with --data-raw.",
  noUrl: "Include an absolute HTTP or HTTPS URL.",
  method: "Unsupported HTTP method. Use GET, POST, PUT, PATCH, DELETE, HEAD.",
  generic: "Could not parse the cURL command.",
  shellNul: "Shell arguments cannot contain NUL bytes.",
} as const;

class ImportError extends Error {}
const fail = (message: string): never => {
  throw new ImportError(message);
};

// ---- the word splitter -----------------------------------------------------

const OCTAL = /[0-7]/;
const HEX = /[0-9A-Fa-f]/;

export function splitCurlWords(text: string): Result<string[]> {
  try {
    return { ok: true, value: split(text) };
  } catch (e) {
    return { ok: false, error: e instanceof ImportError ? e.message : CURL_TEXT.generic };
  }
}

function split(text: string): string[] {
  if (text.includes("\0")) fail(CURL_TEXT.nul);
  const words: string[] = [];
  let word: string | null = null;
  let i = 0;
  const n = text.length;
  const add = (s: string) => (word = (word ?? "") + s);
  const end = () => {
    if (word !== null) words.push(word);
    word = null;
  };
  // A backslash before a line end (LF or CRLF) joins the lines: the
  // characters it takes, or 0.
  const continuation = (at: number) => (text[at + 1] === "\n" ? 2 : text[at + 1] === "\r" && text[at + 2] === "\n" ? 3 : 0);
  const substitution = (at: number) => text[at] === "`" || (text[at] === "$" && text[at + 1] === "(");

  while (i < n) {
    const c = text[i];
    if (substitution(i)) fail(CURL_TEXT.substitution);
    if (c === "'") {
      const close = text.indexOf("'", i + 1);
      if (close < 0) fail(CURL_TEXT.unclosed);
      add(text.slice(i + 1, close));
      i = close + 1;
    } else if (c === "$" && text[i + 1] === "'") {
      i = ansiC(text, i + 2, add);
    } else if (c === '"') {
      add("");
      i++;
      for (;;) {
        if (i >= n) fail(CURL_TEXT.unclosed);
        const d = text[i];
        if (d === '"') {
          i++;
          break;
        }
        if (substitution(i)) fail(CURL_TEXT.substitution);
        if (d === "\\") {
          if (i + 1 >= n) fail(CURL_TEXT.backslashEnd);
          const join = continuation(i);
          if (join) {
            i += join;
            continue;
          }
          const next = text[i + 1];
          if (next === "$" || next === "`" || next === '"' || next === "\\") {
            add(next);
            i += 2;
          } else {
            add("\\");
            i++;
          }
          continue;
        }
        add(d);
        i++;
      }
    } else if (c === "\\") {
      if (i + 1 >= n) fail(CURL_TEXT.backslashEnd);
      const join = continuation(i);
      if (join) {
        i += join;
        continue;
      }
      add(text[i + 1]);
      i += 2;
    } else if (c === " " || c === "\t" || c === "\r" || c === "\n") {
      end();
      i++;
    } else if (c === "#" && word === null) {
      while (i < n && text[i] !== "\n") i++;
    } else if ("|;&<>()".includes(c)) {
      fail(CURL_TEXT.operator);
    } else {
      add(c);
      i++;
    }
  }
  end();
  return words;
}

// Reads an ANSI-C quoted text from `i` (after $'); returns the position
// after its closing quote.
function ansiC(text: string, i: number, add: (s: string) => void): number {
  add("");
  const n = text.length;
  for (;;) {
    if (i >= n) fail(CURL_TEXT.unclosed);
    const c = text[i];
    if (c === "'") return i + 1;
    if (c !== "\\") {
      add(c);
      i++;
      continue;
    }
    if (i + 1 >= n) fail(CURL_TEXT.ansiEnd);
    const e = text[i + 1];
    i += 2;
    const simple: Record<string, string> = { a: "\x07", b: "\b", e: "\x1b", E: "\x1b", f: "\f", n: "\n", r: "\r", t: "\t", v: "\v", "\\": "\\", "'": "'", '"': '"', "?": "?" };
    if (e in simple) {
      add(simple[e]);
    } else if (OCTAL.test(e)) {
      let digits = e;
      while (digits.length < 3 && i < n && OCTAL.test(text[i])) digits += text[i++];
      add(String.fromCharCode(parseInt(digits, 8) % 256));
    } else if (e === "x" || e === "u" || e === "U") {
      const max = e === "x" ? 2 : e === "u" ? 4 : 8;
      let digits = "";
      while (digits.length < max && i < n && HEX.test(text[i])) digits += text[i++];
      if (!digits) fail(CURL_TEXT.hex);
      const cp = parseInt(digits, 16);
      if (e === "x") add(String.fromCharCode(cp));
      else {
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) fail(CURL_TEXT.unicode);
        add(String.fromCodePoint(cp));
      }
    } else if (e === "c") {
      if (i >= n || text[i] === "'") fail(CURL_TEXT.control);
      const ch = text[i++];
      add(ch === "?" ? "\x7f" : String.fromCharCode(ch.toUpperCase().charCodeAt(0) & 0x1f));
    } else {
      add("\\" + e);
    }
  }
}

// ---- form encoding ---------------------------------------------------------

export function encodeFormComponent(text: string): string {
  let out = "";
  for (const b of new TextEncoder().encode(text)) {
    const ch = String.fromCharCode(b);
    out += /[A-Za-z0-9\-_.~]/.test(ch) ? ch : `%${b.toString(16).toUpperCase().padStart(2, "0")}`;
  }
  return out;
}

// Query text (pairs joined by &, form-decoded) as rows.
function queryRows(text: string): ApiPair[] {
  return [...new URLSearchParams(text)].map(([name, value]) => ({ name, value }));
}

// ---- import ----------------------------------------------------------------

const USED = new Set(["-X", "--request", "-H", "--header", "-d", "--data", "--data-ascii", "--data-raw", "--data-binary", "--data-urlencode", "--url", "-u", "--user", "-b", "--cookie", "--url-query"]);
const IGNORED_VALUE = new Set(
  "-o --output -D --dump-header -w --write-out -m --max-time --connect-timeout --max-filesize --retry --retry-delay --retry-max-time --limit-rate -x --proxy -U --proxy-user --noproxy --proxy-header --cacert --capath -E --cert --cert-type --key --key-type --pass --resolve --connect-to --interface --local-port --proto --proto-redir --tls-max --ciphers --tls13-ciphers --output-dir --trace --trace-ascii --stderr -A --user-agent -e --referer -c --cookie-jar".split(" "),
);
const IGNORED_FLAGS = new Set(
  "-k --insecure -L --location --location-trusted -s --silent -S --show-error -v --verbose -i --include -q --disable -g --globoff -f --fail --fail-with-body -N --no-buffer -O --remote-name -J --remote-header-name -4 --ipv4 -6 --ipv6 --compressed --http1.0 --http1.1 --http2 --http2-prior-knowledge --http3 --http3-only --path-as-is --no-progress-meter --progress-bar --tcp-nodelay --retry-all-errors".split(" "),
);
const REFUSED = new Set(["-K", "--config", "-T", "--upload-file", "-F", "--form", "--form-string"]);
const DATA = new Set(["-d", "--data", "--data-ascii", "--data-raw", "--data-binary", "--data-urlencode"]);
const takesValue = (o: string) => USED.has(o) || IGNORED_VALUE.has(o) || REFUSED.has(o);
const LOOKS_LIKE_URL = /^[A-Za-z0-9+.-]+:\/\//;

function urlencodeData(value: string): string {
  const eq = value.indexOf("=");
  if (eq === 0) return encodeFormComponent(value.slice(1));
  if (eq > 0) return value.slice(0, eq + 1) + encodeFormComponent(value.slice(eq + 1));
  if (value.includes("@")) fail(CURL_TEXT.fileData);
  return encodeFormComponent(value);
}

export function importCurlCommand(text: string): { ok: true; request: ApiRequest } | { ok: false; error: string } {
  try {
    return { ok: true, request: importWords(split(text)) };
  } catch (e) {
    return { ok: false, error: e instanceof Error && e.message ? e.message : CURL_TEXT.generic };
  }
}

function importWords(words: string[]): ApiRequest {
  if (words[0] !== "curl") fail(CURL_TEXT.start);
  const target: { url: string | null } = { url: null };
  let method: string | null = null;
  let getMode = false;
  let headMode = false;
  let user: string | null = null;
  const headers: ApiPair[] = [];
  const query: ApiPair[] = [];
  const cookies: string[] = [];
  const data: string[] = [];
  const setUrl = (u: string) => {
    if (target.url !== null) fail(CURL_TEXT.secondUrl);
    target.url = u;
  };
  const queue = words.slice(1);
  let afterDashes = false;
  while (queue.length) {
    const w = queue.shift() as string;
    if (afterDashes || !w.startsWith("-") || w === "-") {
      setUrl(w);
      continue;
    }
    if (w === "--") {
      afterDashes = true;
      continue;
    }
    let option = w;
    let value: string | undefined;
    if (w.startsWith("--")) {
      const eq = w.indexOf("=");
      if (eq > 0) [option, value] = [w.slice(0, eq), w.slice(eq + 1)];
    } else if (w.length > 2) {
      const head = w.slice(0, 2);
      if (takesValue(head)) [option, value] = [head, w.slice(2)];
      else {
        option = head;
        queue.unshift(`-${w.slice(2)}`);
      }
    }
    if (REFUSED.has(option)) fail(CURL_TEXT.fileOptions);
    if (option === "--next") fail(CURL_TEXT.next);
    if (option === "-G" || option === "--get") {
      getMode = true;
      continue;
    }
    if (option === "-I" || option === "--head") {
      headMode = true;
      continue;
    }
    if (IGNORED_FLAGS.has(option)) continue;
    if (!USED.has(option) && !IGNORED_VALUE.has(option)) {
      if (value === undefined && queue.length && !queue[0].startsWith("-") && !LOOKS_LIKE_URL.test(queue[0])) queue.shift();
      continue;
    }
    if (value === undefined) {
      if (!queue.length) fail(CURL_TEXT.missing(option));
      value = queue.shift() as string;
    }
    if (IGNORED_VALUE.has(option)) continue;
    switch (option) {
      case "-X":
      case "--request":
        method = value.toUpperCase();
        break;
      case "--url":
        setUrl(value);
        break;
      case "-H":
      case "--header": {
        const colon = value.indexOf(":");
        if (colon >= 0) headers.push({ name: value.slice(0, colon), value: value.slice(colon + 1).replace(/^ /, "") });
        else if (value.endsWith(";")) headers.push({ name: value.slice(0, -1), value: "" });
        else fail(CURL_TEXT.header);
        break;
      }
      case "-u":
      case "--user":
        user = value;
        break;
      case "-b":
      case "--cookie":
        if (value !== "" && !value.includes("=")) fail(CURL_TEXT.cookieFile);
        cookies.push(value);
        break;
      case "--url-query":
        query.push(...queryRows(value.startsWith("+") ? value.slice(1) : urlencodeData(value)));
        break;
      default:
        if (DATA.has(option)) {
          if (option !== "--data-raw" && value.startsWith("@")) fail(CURL_TEXT.fileData);
          data.push(option === "--data-urlencode" ? urlencodeData(value) : value);
        }
    }
  }
  const url = target.url;
  if (!url) return fail(CURL_TEXT.noUrl);
  if (user !== null && !headers.some((h) => h.name.toLowerCase() === "authorization")) {
    const text = user.includes(":") ? user : `${user}:`;
    const bytes = new TextEncoder().encode(text);
    headers.push({ name: "Authorization", value: `Basic ${btoa(String.fromCharCode(...bytes))}` });
  }
  if (cookies.length) headers.push({ name: "Cookie", value: cookies.join("; ") });
  if (getMode && data.length) query.push(...queryRows(data.join("&")));
  const chosen = method ?? (headMode ? "HEAD" : getMode ? "GET" : data.length ? "POST" : "GET");
  if (!API_METHODS.includes(chosen as (typeof API_METHODS)[number])) fail(CURL_TEXT.method);
  const body = !getMode && data.length ? data.join("&") : undefined;
  const request: ApiRequest = { method: chosen, url, headers, query, body: body ?? "", bodyMode: body !== undefined ? "text" : "none", authVariable: "" };
  buildCurlArgv(
    { method: chosen, url: request.url, headers: headers.map((h) => ({ name: h.name, value: h.value })), query, body, timelineUrl: "" },
    VALIDATION_CONFIG_PATH,
  );
  return request;
}

// ---- Copy as cURL ----------------------------------------------------------

export interface CopyOptions {
  mode?: "rest" | "graphql";
  graphql?: GraphqlOperation;
  authVariable: string;
  bodyMode: BodyMode;
}

const shellQuote = (word: string) => `'${word.replace(/'/g, "'\\''")}'`;
const hasPlaceholder = (v: string) => /\{\{[A-Za-z_][A-Za-z0-9_]*\}\}/.test(v);

// `request`'s headers have already passed the export redaction.
export function buildCurlCommandText(request: Pick<ApiRequest, "method" | "url" | "headers" | "query" | "body">, options: CopyOptions): string {
  let r = { ...request, headers: request.headers.map((h) => ({ ...h })) };
  let bodyMode = options.bodyMode;
  if (options.mode === "graphql") {
    if (!options.graphql) throw new Error(MODEL_TEXT.noGraphql);
    r = toGraphqlRequest(r, options.graphql, null);
    bodyMode = "json";
  }
  if (!API_METHODS.includes(r.method as (typeof API_METHODS)[number])) throw new Error(TRANSPORT_TEXT.method);
  if (options.authVariable) {
    r.headers = r.headers.filter((h) => h.name.toLowerCase() !== "authorization");
    r.headers.push({ name: "Authorization", value: `Bearer {{${options.authVariable}}}` });
  }
  if (bodyMode === "json" && r.method !== "HEAD" && !r.headers.some((h) => h.name.toLowerCase() === "content-type"))
    r.headers.push({ name: "Content-Type", value: "application/json" });
  const words: string[] = ["curl", "-q", "--globoff", "-X", shellQuote(r.method)];
  if (r.method === "HEAD") words.push("--head");
  for (const h of r.headers) {
    if (h.name === "" && h.value === "") continue;
    const secret = (h.sensitive === true || isSensitiveName(h.name) || isCredentialVariableName(h.name)) && h.value !== "" && !hasPlaceholder(h.value);
    const value = secret ? "<redacted>" : h.value;
    words.push("-H", shellQuote(value === "" ? `${h.name};` : `${h.name}: ${value}`));
  }
  for (const q of r.query) if (q.name !== "") words.push("--url-query", shellQuote(`+${encodeFormComponent(q.name)}=${encodeFormComponent(q.value)}`));
  if (r.body !== undefined && r.method !== "HEAD" && bodyMode !== "none") words.push("--data-raw", shellQuote(r.body));
  words.push("--url", shellQuote(r.url));
  if (words.some((w) => w.includes("\0"))) throw new Error(CURL_TEXT.shellNul);
  return words.join(" ");
}
