// The version this page was built as, for views that show it before the
// core has answered (or when it cannot).
export const BUILD_VERSION = "0.43.16";
