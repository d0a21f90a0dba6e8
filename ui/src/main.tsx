import { createRoot } from "react-dom/client";
import { ErrorBoundary } from "./about/ErrorBoundary";
import { installFatalListeners } from "./about/fatal";
import { AppRoot } from "./shell/AppRoot";
import "./styles/app.css";

// First, so a failure while the rest loads is still shown.
installFatalListeners();

const root = document.getElementById("root");
if (root)
  createRoot(root).render(
    <ErrorBoundary>
      <AppRoot />
    </ErrorBoundary>,
  );
