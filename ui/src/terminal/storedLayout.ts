// The stored terminal layout, asked of the core once per page as its script
// starts: the first local session's folder and the start-up restore both
// come from it, and both wait for this one answer.
import { backend } from "../bridge/backend";
import { readStorage } from "../shell/storage";
import { loadStoredSnapshot } from "./sessionSnapshot";

let value: unknown;
const read = loadStoredSnapshot(() => backend.loadSessionSnapshot(), readStorage).then((v) => (value = v));

export const storedLayoutRead = (): Promise<unknown> => read;
// The parsed layout once the read has settled; undefined before and when none.
export const storedLayout = (): unknown => value;
