import { createRoot } from "react-dom/client";
import { AppRoot } from "./shell/AppRoot";
import "./styles/app.css";

const root = document.getElementById("root");
if (root) createRoot(root).render(<AppRoot />);
