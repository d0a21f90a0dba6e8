// Version texts as releases are named: an optional "v", major.minor, an
// optional patch, then optional pre-release and build parts. Numbers are
// compared as unbounded integers, so "1.10" ranks above "1.9".
export interface Version {
  major: bigint;
  minor: bigint;
  patch: bigint;
  pre: string[];
}

const IDENTIFIERS = "[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*";
const VERSION = new RegExp(`^v?(\\d+)\\.(\\d+)(?:\\.(\\d+))?(?:-(${IDENTIFIERS}))?(?:\\+${IDENTIFIERS})?$`);

export function parseVersion(text: string): Version | null {
  const m = VERSION.exec(text.trim());
  if (!m) return null;
  return { major: BigInt(m[1]), minor: BigInt(m[2]), patch: BigInt(m[3] ?? "0"), pre: m[4] ? m[4].split(".") : [] };
}

const NUMERIC = /^\d+$/;

function sign(a: bigint, b: bigint): number {
  return a > b ? 1 : a < b ? -1 : 0;
}

function comparePre(a: string[], b: string[]): number {
  // A release ranks above its own pre-releases.
  if (!a.length || !b.length) return a.length === b.length ? 0 : a.length ? -1 : 1;
  for (let i = 0; i < Math.min(a.length, b.length); i++) {
    const x = a[i];
    const y = b[i];
    const xn = NUMERIC.test(x);
    const yn = NUMERIC.test(y);
    let c: number;
    if (xn && yn) c = sign(BigInt(x), BigInt(y));
    else if (xn !== yn) c = xn ? -1 : 1;
    else c = x < y ? -1 : x > y ? 1 : 0;
    if (c) return c;
  }
  return sign(BigInt(a.length), BigInt(b.length));
}

// 1, -1 or 0 by release precedence (build metadata ignored); null when either
// text is no version.
export function compareVersions(a: string, b: string): number | null {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return null;
  return sign(x.major, y.major) || sign(x.minor, y.minor) || sign(x.patch, y.patch) || comparePre(x.pre, y.pre);
}
