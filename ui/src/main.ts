// The page's first script, kept small: what the first screen waits for (the
// first reads and the first local shell) is asked of the core before the
// application's code is fetched and evaluated, and where the first screen is
// that shell's pane alone, its terminal is drawn first too. The application
// follows.
import { installFatalListeners } from "./about/fatal";
import { startEarly } from "./shell/earlyStart";

// However the first screen fares, the application is not held back longer
// than this: the page is of no use without it.
const FIRST_SCREEN_LIMIT_MS = 1500;

// First, so a failure while the rest loads is still shown.
installFatalListeners();
let loading = false;
const loadApp = () => {
  if (loading) return;
  loading = true;
  // A failure to load it is an unhandled rejection, which the listeners show.
  void import("./app");
};
startEarly().then(loadApp, loadApp);
setTimeout(loadApp, FIRST_SCREEN_LIMIT_MS);
