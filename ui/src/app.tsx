// The application: the root view and its styles, drawn into the page.
import { createRoot } from "react-dom/client";
import { ErrorBoundary } from "./about/ErrorBoundary";
import { AppRoot } from "./shell/AppRoot";
import "./styles/app.css";

const root = document.getElementById("root");
if (root)
  createRoot(root).render(
    <ErrorBoundary>
      <AppRoot />
    </ErrorBoundary>,
  );
