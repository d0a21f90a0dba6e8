// The greeting of a start: the welcome page with four first steps, or the
// highlights of a new version. It waits while a more urgent dialog is up.
import { useEffect, useState, type ReactNode } from "react";
import { BUILD_VERSION } from "../about/version";
import { getVersion } from "../platform/app";
import { FeatureDialog } from "../shell/FeatureDialog";
import { shortcutPrefix } from "../shell/platform";
import { readStorage, writeStorage } from "../shell/storage";
import { decideGreeting, type Decision } from "./onboarding";

export interface WelcomeDialogProps {
  blocked: boolean;
  showWelcome: boolean;
  onCloseWelcome: () => void;
}

const pageStorage = { read: readStorage, write: writeStorage };

export function WelcomeDialog({ blocked, showWelcome, onCloseWelcome }: WelcomeDialogProps) {
  const [version, setVersion] = useState<string | null>(null);
  const [decision, setDecision] = useState<Decision | null>(null);

  useEffect(() => {
    let open = true;
    getVersion().then(
      (v) => open && setVersion(typeof v === "string" && v ? v : BUILD_VERSION),
      () => open && setVersion(BUILD_VERSION),
    );
    return () => {
      open = false;
    };
  }, []);

  useEffect(() => {
    if (version === null || blocked || decision) return;
    setDecision(decideGreeting(version, pageStorage));
  }, [version, blocked, decision]);

  // Marks that this start's greeting has been decided, so whoever drives
  // the window knows nothing more will appear on its own.
  useEffect(() => {
    if (decision) document.documentElement.dataset.onboarding = "decided";
  }, [decision]);

  if (blocked) return null;
  const close = () => {
    setDecision({ welcome: false, release: null });
    onCloseWelcome();
  };
  if (showWelcome || decision?.welcome) return <WelcomePage onClose={close} />;
  if (decision?.release && version)
    return (
      <Greeting title={`What's new in v${version}`} action="Got it" onClose={close}>
        {decision.release.highlights.map((h, i) => (
          <li key={i}>{h}</li>
        ))}
      </Greeting>
    );
  return null;
}

// The frame both pages share: the points as a list and one closing button.
function Greeting(props: { title: string; description?: string; action: string; onClose: () => void; children: ReactNode }) {
  return (
    <FeatureDialog title={props.title} description={props.description} className="onboarding-dialog" onClose={props.onClose}>
      <ul className="onboarding-points">{props.children}</ul>
      <div className="onboarding-actions">
        <button type="button" className="btn btn-accent" onClick={props.onClose}>
          {props.action}
        </button>
      </div>
    </FeatureDialog>
  );
}

function WelcomePage({ onClose }: { onClose: () => void }) {
  const mod = shortcutPrefix();
  return (
    <Greeting
      title="Welcome to Pelko"
      description="A few ways to get started in your workspace."
      action="Get started"
      onClose={onClose}
    >
      <li>
        <strong>Add an SSH host.</strong> Click “+ Add host” at the bottom of the sidebar, enter your connection details,
        and save.
      </li>
      <li>
        <strong>Open a project.</strong> Click Projects in the left activity bar → New project, choose a folder or SSH
        location, then Create project. Use its Open project arrow to open it.
      </li>
      <li>
        <strong>Find a command.</strong> Press <kbd>{mod}K</kbd> to open the command palette.
      </li>
      <li>
        <strong>Pick a theme.</strong> Press <kbd>{mod},</kbd> to open Settings, then choose a theme.
      </li>
    </Greeting>
  );
}
