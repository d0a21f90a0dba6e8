// The API client's request layer as one module: the panel loads it, and a
// test driving the real program can load it on demand.
export * from "./model";
export * from "./transport";
export * from "./graphql";
export * from "./collections";
export * from "./curlImport";
