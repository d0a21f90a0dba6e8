// Fallback fonts for text the chosen monospace fonts cannot draw. The Latin
// terminal fonts have no CJK glyphs; Noto's monospace CJK family has them, in
// the regional forms of the reader's language (Han characters differ between
// Chinese, Japanese and Korean writing).
export function cjkMonoFamily(language: string): string {
  const tag = language.toLowerCase();
  if (tag.startsWith("ja")) return "Noto Sans Mono CJK JP";
  if (tag.startsWith("ko")) return "Noto Sans Mono CJK KR";
  if (/^zh-(hk|mo)\b/.test(tag) || tag.startsWith("zh-hant-hk")) return "Noto Sans Mono CJK HK";
  if (/^zh-(tw|hant)\b/.test(tag)) return "Noto Sans Mono CJK TC";
  return "Noto Sans Mono CJK SC";
}

export const CJK_MONO = `"${cjkMonoFamily(typeof navigator === "undefined" ? "" : navigator.language ?? "")}"`;

// The font list a terminal widget draws with: the user's own list, then the
// CJK fallback. The stored setting stays as the user wrote it.
export function terminalFontFamily(fontFamily: string): string {
  return fontFamily.trim() === "" ? `${CJK_MONO}, monospace` : `${fontFamily}, ${CJK_MONO}`;
}
