// The page's first script, kept small: what the first screen waits for (the
// first reads and the first local shell) is asked of the core before the
// application's code is fetched and evaluated, and the application follows.
import { installFatalListeners } from "./about/fatal";
import { startEarly } from "./shell/earlyStart";

// First, so a failure while the rest loads is still shown.
installFatalListeners();
startEarly();
// A failure to load it is an unhandled rejection, which the listeners show.
void import("./app");
