import { createHash } from "node:crypto";
import { describe, expect, test } from "vitest";
import { runLive } from "./catalog";
import { hashText, jsonErrorOffset, newUuid, runTool } from "./tools";

const ok = (value: string) => ({ ok: true, value });
const err = (error: string) => ({ ok: false, error });
const b64 = (s: string) => Buffer.from(s).toString("base64url");

describe("JSON", () => {
  test.each([
    ["pretty", false, '{"b":1.50,"a":[12345678901234567890,-0.0e+5]}', ok('{\n  "b": 1.50,\n  "a": [\n    12345678901234567890,\n    -0.0e+5\n  ]\n}')],
    ["minify", true, '{ "b": {"z": 1, "y": "__pelko_number_0"}, "a": [] , "c": {} }', ok('{"a":[],"b":{"y":"__pelko_number_0","z":1},"c":{}}')],
    ["validate", true, "[1, 2]", ok("Valid JSON")],
    ["other", false, "1", err("Unknown JSON operation.")],
  ])("%s (sort %s) %j", (op, sort, input, want) => expect(runLive("json", op, input, sort)).toEqual(want));

  test.each([
    ["abc", 0],
    ['{"a"x', 4],
    ["[1, 2,]", 6],
    ["tru", 3],
    ['"a\\q"', 3],
    ["01", 1],
    ["1 2", 2],
    ["", 0],
    ['{"a":1}\n{', 8],
  ])("the error offset of %j is %i", (input, at) => expect(jsonErrorOffset(input)).toBe(at));

  test("an error at offset 3 of one line is at line 1, column 4; a later line counts from its line feed", () => {
    expect((runLive("json", "validate", "[1,]", false) as { error: string }).error).toMatch(/^Invalid JSON at position 3 \(line 1, column 4\): ./);
    expect((runLive("json", "validate", '[1,\n  x]', false) as { error: string }).error).toMatch(/^Invalid JSON at position 6 \(line 2, column 3\): /);
  });
});

describe("Base64", () => {
  test.each([
    ["encode", false, "héllo ✓", ok("aMOpbGxvIOKckw==")],
    ["encode", true, "??>", ok("Pz8-")],
    ["decode", false, "QQ", ok("A")],
    ["decode", false, "QQ==", ok("A")],
    ["decode", false, "Pz8-", ok("??>")],
    ["decode", false, "77u/QQ==", ok("\ufeffA")],
    ["decode", false, "QQ==\n", err("Cannot decode Base64 as UTF-8: Invalid Base64 alphabet or padding.")],
    ["decode", false, "Q Q==", err("Cannot decode Base64 as UTF-8: Invalid Base64 alphabet or padding.")],
    ["decode", false, "QR", err("Cannot decode Base64 as UTF-8: Invalid Base64 trailing bits.")],
    ["decode", false, "QQ=", err("Cannot decode Base64 as UTF-8: Invalid Base64 length or padding.")],
    ["decode", false, "QUFBQ", err("Cannot decode Base64 as UTF-8: Invalid Base64 length or padding.")],
    ["decode", false, "/w==", { ok: false }],
    ["rot13", false, "x", err("Unknown Base64 operation.")],
  ])("%s %j", (op, urlSafe, input, want) => expect(runLive("base64", op, input as string, urlSafe)).toMatchObject(want));

  test("invalid UTF-8 says so", () => {
    expect((runLive("base64", "decode", "/w==", false) as { error: string }).error).toMatch(/^Cannot decode Base64 as UTF-8: ./);
  });
});

describe("URL", () => {
  test.each([
    ["encode", false, "a b&c=d/é!", ok("a%20b%26c%3Dd%2F%C3%A9!")],
    ["encode", true, "a b!'()~*", ok("a+b%21%27%28%29%7E*")],
    ["decode", true, "a+b%20c", ok("a b c")],
    ["decode", false, "a+b", ok("a+b")],
    ["decode", false, "%E0%A4%A", { ok: false }],
    ["other", false, "x", err("Unknown URL operation.")],
  ])("%s (form %s) %j", (op, form, input, want) => expect(runLive("url", op, input, form)).toMatchObject(want));
});

describe("JWT decode", () => {
  const header = b64('{"alg":"HS256"}');
  test("a token with an empty signature decodes, with its dates", () => {
    const r = runLive("jwt", "", ` ${header}.${b64('{"sub":"x","exp":1700000000}')}. `, false) as { value: string };
    expect(r.value.split("\n\n").slice(0, 4)).toEqual([
      "Decoded, NOT verified. Signature is NOT validated. Do not trust these claims.",
      'Header\n{\n  "alg": "HS256"\n}',
      'Payload\n{\n  "sub": "x",\n  "exp": 1700000000\n}',
      expect.stringMatching(/^exp: 2023-11-14T22:13:20\.000Z\nLocal: ./),
    ]);
  });
  test.each([
    [`${header}.${b64("{}")}`, "Expected a three-part JWT with Base64URL header, payload, and signature."],
    [`.${b64("{}")}.`, "Expected a three-part JWT with Base64URL header, payload, and signature."],
    [`${header}.${b64("{}")}.a+b`, "Expected a three-part JWT with Base64URL header, payload, and signature."],
    [`${header}.${b64("[1]")}.`, "JWT header and payload must be JSON objects."],
    [`${header}.${b64('{"iat":"soon"}')}.`, "JWT iat must be a finite Unix timestamp in seconds within the supported date range."],
    [`${header}.${b64('{"nbf":1e13}')}.`, "JWT nbf must be a finite Unix timestamp in seconds within the supported date range."],
  ])("%s is refused", (input, error) => expect(runLive("jwt", "", input, false)).toEqual(err(error)));
});

describe("timestamps", () => {
  test.each([
    ["seconds", "1700000000.5", "Epoch seconds: 1700000000.5\nEpoch milliseconds: 1700000000500\nISO-8601 (UTC): 2023-11-14T22:13:20.500Z"],
    ["milliseconds", "-1", "Epoch seconds: -0.001\nEpoch milliseconds: -1\nISO-8601 (UTC): 1969-12-31T23:59:59.999Z"],
    ["iso", "2024-02-29T23:30+01:30", "Epoch seconds: 1709244000\nEpoch milliseconds: 1709244000000\nISO-8601 (UTC): 2024-02-29T22:00:00.000Z"],
    ["iso", "0050-01-01 00:00:00.5Z", "Epoch seconds: -60589296000\nEpoch milliseconds: -60589295999500\nISO-8601 (UTC): 0050-01-01T00:00:00.500Z".replace("-60589296000\n", "-60589295999.5\n")],
  ])("%s %j", (op, input, want) => {
    const r = runLive("timestamp", op, input, false) as { value: string };
    expect(r.value.split("\n").slice(0, 3).join("\n")).toBe(want);
    expect(r.value.split("\n")[3]).toMatch(/^Local: ./);
  });

  test.each([
    ["seconds", "12abc", "Enter a numeric Unix timestamp."],
    ["seconds", "1e20", "Enter a numeric Unix timestamp."],
    ["seconds", "9000000000000", "Timestamp is outside the supported date range."],
    ["iso", "2024-02-30T00:00Z", "Invalid calendar date or time."],
    ["iso", "2023-02-29T00:00Z", "Invalid calendar date or time."],
    ["iso", "2024-01-01T24:00Z", "Invalid calendar date or time."],
    ["iso", "2024-01-01T00:00", "Enter ISO-8601 with Z or an offset (e.g. 2024-01-01T00:00:00Z)."],
    ["iso", "2024-01-01T00:00+24:00", "Invalid timezone offset."],
    ["iso", "2024-01-01T00:00+02:60", "Invalid timezone offset."],
    ["local", "2024-01-01T00:00Z", "Enter local time as YYYY-MM-DDTHH:mm:ss (no timezone suffix)."],
    ["epoch", "1", "Unknown timestamp operation."],
  ])("%s %j is refused", (op, input, error) => expect(runLive("timestamp", op, input, false)).toEqual(err(error)));

  test("local time: the machine's offset, and a time skipped by a clock change is refused", () => {
    const r = runLive("timestamp", "local", "2024-07-01T12:34:56.789", false) as { value: string };
    expect(r.value).toContain(`Epoch milliseconds: ${new Date(2024, 6, 1, 12, 34, 56, 789).getTime()}`);
    // Whether a gap exists depends on the machine's zone: look for one in 2024.
    const gap = [...Array(365 * 24)].map((_, h) => new Date(2024, 0, 1, h)).find((d, i, all) => i && d.getTime() - all[i - 1].getTime() > 3600000);
    if (gap) {
      const t = `${gap.getFullYear()}-${String(gap.getMonth() + 1).padStart(2, "0")}-${String(gap.getDate()).padStart(2, "0")}T${String(gap.getHours() - 1).padStart(2, "0")}:30`;
      expect(runLive("timestamp", "local", t, false)).toEqual(
        err("This local time does not exist because of a clock change. Enter ISO-8601 with an explicit offset."),
      );
    }
  });
});

describe("text", () => {
  test.each([
    ["upper", "straße", "STRASSE"],
    ["lower", "ÀB", "àb"],
    ["title", "hello wORLD-wide o'neil 3rd élan", "Hello World-Wide O'Neil 3rd Élan"],
    ["sort", "b\r\na\rc\nB", "B\na\nb\nc"],
    ["dedupe", "a\nb\na\n", "a\nb\n"],
    ["reverse", "1\n2\n3", "3\n2\n1"],
    ["count", "héllo 😀 world\n", '{\n  "lines": 2,\n  "words": 3,\n  "chars": 14,\n  "bytes": 18\n}'],
    ["count", "", '{\n  "lines": 0,\n  "words": 0,\n  "chars": 0,\n  "bytes": 0\n}'],
  ])("%s %j", (op, input, want) => expect(runLive("text", op, input, false)).toEqual(ok(want)));

  test("another operation, non-text input, and a failure without a message", () => {
    expect(runLive("text", "shuffle", "x", false)).toEqual(err("Unknown text operation."));
    expect(runTool(42, (t) => t)).toEqual(err("Input must be text."));
    expect(runTool("x", () => { throw new Error(""); })).toEqual(err("Invalid input."));
  });
});

describe("hashes and UUIDs", () => {
  test.each(["SHA-256", "SHA-512", "SHA-1"])("%s of UTF-8 text matches the reference", async (alg) => {
    const text = "pelko ✓ 😀";
    expect(await hashText(text, alg)).toEqual(ok(createHash(alg.replace("-", "").toLowerCase()).update(text, "utf8").digest("hex")));
  });
  test("an unknown algorithm; a random v4 UUID", async () => {
    expect(await hashText("x", "MD5")).toEqual(err("Unsupported hash algorithm."));
    expect((newUuid() as { value: string }).value).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});
