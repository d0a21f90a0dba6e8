// The About dialog: product facts, help, the legal texts, and the manual
// update check. Links never load in the webview: web addresses go to the
// desktop's browser and the support address to its mail program.
import { useEffect, useState, type MouseEvent, type ReactNode } from "react";
import { Icon } from "../shell/icons";
import { backend } from "../bridge/backend";
import { getVersion } from "../platform/app";
import { Wordmark } from "../settings/Wordmark";
import { Modal } from "../shell/Modal";
import { PLATFORM, shortcutPrefix } from "../shell/platform";
import { shortcutRows } from "../shell/shortcuts";
import { SERVICE_ORIGIN } from "../update/updates";
import { BUILD_VERSION } from "./version";

export const LEGAL_EFFECTIVE_DATE = "1 March 2026";
const PUBLISHER = "Tuvo";
const COMPANY_SITE = "https://tuvo.app";
const SUPPORT_ADDRESS = "support@pelko.app";

const TABS = [
  ["about", "About"],
  ["help", "Help"],
  ["license", "License"],
  ["terms", "Terms"],
  ["privacy", "Privacy"],
] as const;
type Tab = (typeof TABS)[number][0];

function buildLabel(): string {
  const os = PLATFORM === "macos" ? "macOS" : PLATFORM === "windows" ? "Windows" : "Linux";
  const ua = typeof navigator === "undefined" ? "" : navigator.userAgent;
  const cpu = /aarch64|arm64/i.test(ua) ? "ARM64" : "x64";
  return `${os} ${cpu}`;
}

// Only web addresses and the mail link are opened, each the way the link
// rules allow; anything else in a link is ignored.
function onLinkClick(e: MouseEvent<HTMLElement>) {
  const a = (e.target as HTMLElement).closest("a");
  if (!a) return;
  e.preventDefault();
  const href = a.getAttribute("href") ?? "";
  if (href.startsWith("mailto:")) backend.openSupportEmail().catch(() => {});
  else if (/^https?:\/\//i.test(href)) backend.openExternal(href).catch(() => {});
}

const Code = ({ children }: { children: ReactNode }) => <code>{children}</code>;

function AboutTab({ version, onCheckUpdates }: { version: string; onCheckUpdates?: () => void }) {
  return (
    <>
      <p>
        <Wordmark /> is a terminal and remote-access workbench by {PUBLISHER}: local, SSH, Telnet and serial terminals,
        files over SFTP, tunnels and the tools of a developer's day in one window.
      </p>
      <h3>What's included</h3>
      <ul className="about-list">
        <li><b>Terminal</b> — local, SSH, Telnet and serial sessions in tabs and split panes.</li>
        <li><b>SSH</b> — saved hosts, jump hosts, keys and agents, port forwards and tunnels.</li>
        <li><b>Files</b> — a two-pane SFTP file manager, transfers, a remote editor and folder sync.</li>
        <li><b>Developer workspace</b> — projects with an editor, Git, tasks, containers, databases and an API client.</li>
        <li><b>Power tools</b> — snippets, runbooks, triggers, recordings and the scheduler.</li>
        <li><b>Security</b> — an encrypted vault, host-key checks and an audit log.</li>
      </ul>
      <dl className="about-facts">
        <dt>Version</dt>
        <dd>
          {version} ({buildLabel()})
          {onCheckUpdates && (
            <button className="about-update-btn" onClick={onCheckUpdates}>
              Check for updates
            </button>
          )}
        </dd>
        <dt>Publisher</dt>
        <dd>{PUBLISHER}</dd>
        <dt>Website</dt>
        <dd><a href={SERVICE_ORIGIN}>{SERVICE_ORIGIN.replace(/^https?:\/\//, "")}</a></dd>
        <dt>Company</dt>
        <dd><a href={COMPANY_SITE}>{COMPANY_SITE.replace(/^https?:\/\//, "")}</a></dd>
        <dt>Support</dt>
        <dd><a href={`mailto:${SUPPORT_ADDRESS}`}>{SUPPORT_ADDRESS}</a></dd>
      </dl>
      <h3>Source code</h3>
      <p><Wordmark /> is proprietary software.</p>
      <p className="about-copyright">
        © {new Date().getFullYear()} {PUBLISHER}. All rights reserved. <Wordmark /> is a trademark of {PUBLISHER}.
      </p>
    </>
  );
}

function HelpTab() {
  const mod = shortcutPrefix();
  const mac = PLATFORM === "macos";
  return (
    <>
      <h3>Getting started</h3>
      <ul className="about-list">
        <li>A local terminal opens on launch. Press {mod}T for another, then {mac ? "⌘D / ⇧⌘D" : `${mod}D`} to split.</li>
        <li>Add an SSH host with the sidebar's “+ Add host”, or type <Code>user@host</Code> into Quick Connect.</li>
        <li>Click a saved host to connect; use its SFTP button to open the dual-pane file manager.</li>
        <li>Import your existing hosts from <Code>~/.ssh/config</Code> from the sidebar footer.</li>
      </ul>
      <h3>File manager</h3>
      <ul className="about-list">
        <li>This computer on the left, the remote host on the right. Drag files between panes to transfer.</li>
        <li>Folders transfer recursively. Double-click a file to transfer; <Icon name="eye" size={13} label="the eye" /> previews it; <Icon name="lock" size={13} label="the lock" /> edits permissions.</li>
        <li>Filter, sort by column, and toggle hidden files per pane.</li>
      </ul>
      <h3>Developer workspace</h3>
      <ul className="about-list">
        <li>Open a folder as a project with {mod}K → “Open project…”, on this computer or on a host over SSH; switch with {mod}K → “Switch project…”.</li>
        <li>
          The left activity bar and the {mod}K palette open the project tools: a code editor ({mod}E) with a file tree and
          live Markdown preview, Git and worktrees, a task runner, project search, services and ports, Docker, an API
          client, a database explorer, a process monitor, a log viewer and the environment (.env) manager.
        </li>
        <li>
          Every tool works the same for a local and a remote SSH project: the editor saves over SFTP, Git and tasks run
          remotely, the process monitor and log viewer read the remote host, and the database explorer reaches a
          database that only that host can reach.
        </li>
      </ul>
      <h3>Keyboard shortcuts</h3>
      <table className="about-shortcuts">
        <tbody>
          {shortcutRows(PLATFORM).map((row, i) => (
            <tr key={i}>
              <td><kbd>{row.keys.join("+")}</kbd></td>
              <td>{row.description}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}

function LegalTab({ which }: { which: "license" | "terms" | "privacy" }) {
  if (which === "license")
    return (
      <>
        <p className="about-legal-note">End-user licence agreement. By using <Wordmark /> you agree to it.</p>
        <p>
          {PUBLISHER} grants you a personal, non-exclusive, non-transferable licence to install and use <Wordmark /> on
          devices you own or control. You may not sell, rent, sublicense, reverse engineer or redistribute it except
          where the law allows. The software is provided “as is”, without warranty of any kind; {PUBLISHER} is not liable
          for any damage arising from its use, to the extent the law permits.
        </p>
        <p>Questions: <a href={`mailto:${SUPPORT_ADDRESS}`}>{SUPPORT_ADDRESS}</a>.</p>
      </>
    );
  if (which === "terms")
    return (
      <>
        <p className="about-legal-note">Terms and conditions, effective {LEGAL_EFFECTIVE_DATE}.</p>
        <p>
          These terms govern your use of <Wordmark /> and of the services {PUBLISHER} offers with it. You are responsible
          for the systems you connect to and for keeping your credentials safe. {PUBLISHER} may change these terms; the
          effective date above says which version applies.
        </p>
        <p>Contact: <a href={`mailto:${SUPPORT_ADDRESS}`}>{SUPPORT_ADDRESS}</a>.</p>
      </>
    );
  return (
    <>
      <p className="about-legal-note">Privacy policy, effective {LEGAL_EFFECTIVE_DATE}.</p>
      <p>
        <Wordmark /> keeps your hosts, settings, history and secrets on this device. Secrets are kept in the system's
        credential store or in the encrypted vault. Nothing you type or transfer is sent to {PUBLISHER}; encrypted sync,
        when you turn it on, sends only data encrypted on this device with a key {PUBLISHER} never sees.
      </p>
      <p>Questions: <a href={`mailto:${SUPPORT_ADDRESS}`}>{SUPPORT_ADDRESS}</a>.</p>
    </>
  );
}

export function AboutDialog({ onClose, onCheckUpdates }: { onClose: () => void; onCheckUpdates?: () => void }) {
  const [tab, setTab] = useState<Tab>("about");
  const [version, setVersion] = useState(BUILD_VERSION);
  useEffect(() => {
    let open = true;
    getVersion().then(
      (v) => open && typeof v === "string" && setVersion(v),
      () => {},
    );
    return () => {
      open = false;
    };
  }, []);
  return (
    <Modal label="About" className="modal-wide about-modal" onEscape={onClose} onBackdrop={onClose}>
      <div className="about-head">
        <h2>
          <span className="brand">pelko</span>
        </h2>
        <button className="feature-icon" aria-label="Close" title="Close" onClick={onClose}>
          ✕
        </button>
      </div>
      <div role="tablist" className="about-tabs">
        {TABS.map(([id, label]) => (
          <button
            key={id}
            role="tab"
            aria-selected={tab === id}
            className={`about-tab${tab === id ? " about-tab-active" : ""}`}
            onClick={() => setTab(id)}
          >
            {label}
          </button>
        ))}
      </div>
      <div className="about-body text-pretty" onClick={onLinkClick}>
        {tab === "about" && <AboutTab version={version} onCheckUpdates={onCheckUpdates} />}
        {tab === "help" && <HelpTab />}
        {tab !== "about" && tab !== "help" && <LegalTab which={tab} />}
      </div>
      <div className="modal-actions">
        <button className="btn-accent" onClick={onClose}>
          Close
        </button>
      </div>
    </Modal>
  );
}
