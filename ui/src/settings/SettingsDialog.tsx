// The settings dialog. Every control takes effect and is stored the moment
// it changes; "Done" only closes. The scrollback and hot-key fields are the
// exceptions that apply when left or on Enter: a half-typed value must not
// reach open terminals or the window system.
import { useState, type CSSProperties, type ReactNode } from "react";
import { Modal } from "../shell/Modal";
import { PLATFORM, type Platform } from "../shell/platform";
import { Select } from "../shell/Select";
import type { Settings } from "./defaults";
import {
  commitScrollback,
  CURSOR_STYLES,
  FONT_SIZE_RANGE,
  fontPresets,
  isOn,
  LINE_HEIGHT_RANGE,
  OPACITY_RANGE,
  sanitizeSettings,
  SCROLLBACK_RANGE,
} from "./model";
import { THEMES } from "./themes";
import { gpuDraws, paneRenderer, rendererNote } from "../terminal/renderer";
import { VaultSecrets } from "./VaultSecrets";
import { hasInAppUpdates } from "../update/updates";
import { WithWordmark } from "./Wordmark";
import { SyncSettingsSection, type SyncSectionProps } from "../sync/SyncSettingsSection";

export interface SettingsDialogProps {
  // The document as stored: controls show its usable values, and a change
  // replaces only the keys of the control that changed.
  settings: Settings;
  onChange(next: Settings): void;
  onClose(): void;
  applyTheme(name: string): void;
  vault: { enabled: boolean; unlocked: boolean };
  onEnableVault?(): void;
  onDisableVault?(): void;
  onLockVault?(): void;
  vaultPending?: boolean;
  // Rows under the vault's own (the biometric unlock).
  vaultRows?: ReactNode;
  onOpenAudit?(): void;
  onOpenTriggers?(): void;
  onOpenAbout?(): void;
  onShowWelcome?(): void;
  onCheckUpdates?(): void;
  // The cloud sync section's state and actions.
  sync?: SyncSectionProps;
  platform?: Platform;
}

const CURSOR_LABELS: Record<(typeof CURSOR_STYLES)[number], string> = { block: "Block", bar: "Bar", underline: "Underline" };
const CURSOR_OPTIONS = CURSOR_STYLES.map((value) => ({ value, label: CURSOR_LABELS[value] }));

const TERMINAL_FLAGS: [keyof Settings, string, string?][] = [
  ["webgl", "WebGL renderer (faster)"],
  ["ligatures", "Font ligatures"],
  ["copyOnSelect", "Copy on select"],
  ["pasteGuard", "Confirm large paste"],
  ["dangerousCommandGuard", "Warn before destructive commands"],
  [
    "colorize",
    "Colorize remote output (SSH)",
    "Injects ls/grep/diff --color aliases + LS_COLORS on SSH connect for hosts with no color config. Turn off to keep the host's own .bashrc/.dircolors colors.",
  ],
  ["visualBell", "Visual bell (flash on beep)"],
  ["inlineSuggestions", "Inline suggestions (from local history)"],
  ["completionNotifications", "Notify on command completion (needs shell integration)"],
  ["lspEnabled", "Language servers (diagnostics, hover, go-to-definition; trusted projects only)"],
  ["autoReconnect", "Auto-reconnect dropped SSH"],
  ["restoreSessions", "Restore sessions on launch"],
  ["localPersistent", "Restore local terminals into tmux"],
];

// Flags this build stores but does not act on yet: their features are still
// to come. Each says so beside its label; a feature that lands takes its key
// out of this list.
const NO_EFFECT_YET = new Set<keyof Settings>([]);

// How far a slider's track is filled in the accent colour: the toolkit's own
// fill would ignore the theme.
function fill(value: number, range: { min: number; max: number }): CSSProperties {
  const share = Math.min(1, Math.max(0, (value - range.min) / (range.max - range.min))) || 0;
  return { "--fill": `${(share * 100).toFixed(1)}%` } as CSSProperties;
}

const NotYet = () => <span className="settings-tag">no effect yet</span>;

// A row of the security, help and update lists. Without the callback its
// feature is not there yet: the row reads so instead of offering a button
// that does nothing.
function Row({ label, children, unavailable }: { label: ReactNode; children?: ReactNode; unavailable?: boolean }) {
  return (
    <div className={unavailable ? "settings-row settings-row-unavailable" : "settings-row"}>
      <span>{label}</span>
      <span className="settings-row-action">
        {unavailable ? <span className="settings-unavailable">Not available yet</span> : children}
      </span>
    </div>
  );
}

function ActionRow({ label, action, run }: { label: ReactNode; action: string; run?: () => void }) {
  return (
    <Row label={label} unavailable={!run}>
      <button onClick={() => run?.()}>{action}</button>
    </Row>
  );
}

export function SettingsDialog(props: SettingsDialogProps) {
  const s = sanitizeSettings(props.settings);
  const platform = props.platform ?? PLATFORM;
  const set = (patch: Partial<Settings>) => props.onChange({ ...props.settings, ...patch });
  const [hotkey, setHotkey] = useState(typeof s.globalHotkey === "string" ? s.globalHotkey : "");
  const [scrollback, setScrollback] = useState(String(s.scrollback));
  const applyHotkey = () => {
    if (hotkey !== s.globalHotkey) set({ globalHotkey: hotkey });
  };
  const applyScrollback = () => {
    const value = commitScrollback(scrollback);
    setScrollback(String(value));
    if (value !== s.scrollback) set({ scrollback: value });
  };
  const gpu = gpuDraws();
  const flag = (key: keyof Settings, label: string, title?: string) => (
    <label className="label-inline" key={key} title={title}>
      <input type="checkbox" checked={isOn(s, key)} onChange={(e) => set({ [key]: e.target.checked })} />
      <span>{label}</span>
      {NO_EFFECT_YET.has(key) && <NotYet />}
    </label>
  );

  return (
    <Modal label="Settings" className="modal-wide settings-modal" onEscape={props.onClose} onBackdrop={props.onClose}>
      <h2>Settings</h2>

      <h3>Theme</h3>
      <div className="theme-grid">
        {THEMES.map((t) => (
          <button
            key={t.name}
            className={t.name === s.theme ? "theme-swatch theme-swatch-active" : "theme-swatch"}
            style={{ background: t.term.background, color: t.term.foreground }}
            onClick={() => props.applyTheme(t.name)}
          >
            <span className="swatch-dots">
              {[t.term.red, t.term.green, t.term.yellow, t.term.blue, t.term.magenta].map((c, i) => (
                <span key={i} style={{ background: c }} />
              ))}
            </span>
            <WithWordmark text={t.name} />
          </button>
        ))}
      </div>

      <h3>Text</h3>
      <div className="form-grid">
        <label>
          Font family
          <input list="font-presets" value={s.fontFamily} onChange={(e) => set({ fontFamily: e.target.value })} />
          <datalist id="font-presets">
            {fontPresets(platform).map((p) => (
              <option key={p} value={p} />
            ))}
          </datalist>
        </label>
        <label>
          Font size — {s.fontSize}px
          <input
            type="range"
            {...FONT_SIZE_RANGE}
            value={s.fontSize}
            style={fill(s.fontSize, FONT_SIZE_RANGE)}
            onChange={(e) => set({ fontSize: Number(e.target.value) })}
          />
        </label>
        <label>
          Line height — {Number(s.lineHeight).toFixed(2)}
          <input
            type="range"
            {...LINE_HEIGHT_RANGE}
            value={s.lineHeight}
            style={fill(s.lineHeight, LINE_HEIGHT_RANGE)}
            onChange={(e) => set({ lineHeight: Number(e.target.value) })}
          />
        </label>
        <label>
          Scrollback lines
          <input
            type="number"
            {...SCROLLBACK_RANGE}
            value={scrollback}
            onChange={(e) => setScrollback(e.target.value)}
            onBlur={applyScrollback}
            onKeyDown={(e) => e.key === "Enter" && applyScrollback()}
          />
        </label>
      </div>

      <h3>Cursor &amp; window</h3>
      <div className="form-grid">
        <label>
          Cursor style
          <Select value={s.cursorStyle} options={CURSOR_OPTIONS} onChange={(cursorStyle) => set({ cursorStyle })} />
        </label>
        {flag("cursorBlink", "Cursor blink")}
        {platform === "macos" && (
          <>
            <label>
              Background opacity — {Math.round(s.opacity * 100)}%
              <input
                type="range"
                {...OPACITY_RANGE}
                value={s.opacity}
                style={fill(s.opacity, OPACITY_RANGE)}
                disabled={s.blur === false}
                onChange={(e) => set({ opacity: Number(e.target.value) })}
              />
            </label>
            {flag("blur", "Window blur (off = faster)")}
          </>
        )}
        <label className="span-2">
          Global show/hide hotkey
          <input
            value={hotkey}
            placeholder="blank = off, press Enter to apply"
            onChange={(e) => setHotkey(e.target.value)}
            onBlur={applyHotkey}
            onKeyDown={(e) => e.key === "Enter" && applyHotkey()}
          />
        </label>
        {platform === "linux" && (
          <p className="form-note span-2">
            Global hotkeys often can’t be registered under Wayland; if the hotkey doesn’t respond, try an X11 session.
          </p>
        )}
      </div>

      <h3>Code editor</h3>
      {flag("formatOnSave", "Format on save (trusted projects only)")}

      <h3>Terminal</h3>
      <div className="settings-rows">
        {TERMINAL_FLAGS.map(([key, label, title]) => flag(key, label, title))}
        {isOn(s, "localPersistent") && (
          <p className="form-note">
            Reattaches running local shells when you reopen Pelko; needs tmux installed. A full reboot ends the tmux
            server too, so this restores across app re-open, not a reboot.
          </p>
        )}
        <p className="form-note" data-testid="renderer-note">
          {rendererNote(s.webgl, gpu)}
        </p>
        {isOn(s, "ligatures") && paneRenderer(s.webgl, gpu) === "webgl" && (
          <p className="form-note">
            Ligatures render only with the WebGL renderer off: the terminal widget cannot draw them on the GPU.
          </p>
        )}
      </div>

      <h3>Security &amp; help</h3>
      <div className="settings-rows">
        {props.vault.enabled ? (
          <Row
            label={
              <>
                Encrypted vault: <b>on</b>
              </>
            }
          >
            <button disabled={props.vaultPending || !props.onLockVault} onClick={() => props.onLockVault?.()}>
              Lock now
            </button>
            <button className="btn-danger" disabled={props.vaultPending || !props.onDisableVault} onClick={() => props.onDisableVault?.()}>
              Disable
            </button>
          </Row>
        ) : (
          <ActionRow label="App lock & encrypted vault" action="Enable →" run={props.onEnableVault} />
        )}
        {props.vaultRows}
        <ActionRow label="Audit log" action="Open →" run={props.onOpenAudit} />
        <ActionRow label="Output triggers" action="Open →" run={props.onOpenTriggers} />
        <ActionRow label="About, Help & Legal" action="Open →" run={props.onOpenAbout} />
        <ActionRow label="Show welcome" action="Open →" run={props.onShowWelcome} />
      </div>

      <h3>Vault secrets</h3>
      <div className={props.vault.enabled || props.onEnableVault ? undefined : "settings-unavailable-group"}>
        <VaultSecrets vault={props.vault} />
      </div>

      <h3>Updates</h3>
      <div className="settings-rows">
        <ActionRow label="Check for updates" action="Check now →" run={props.onCheckUpdates} />
        <div className="settings-row">
          <span>
            Check for updates automatically
            {NO_EFFECT_YET.has("autoCheckUpdates") && !hasInAppUpdates(platform) && <NotYet />}
            <br />
            <span className="settings-small">
              A few seconds after launch, quietly check for a newer version and offer it. Updates are never downloaded
              without your go-ahead.
            </span>
          </span>
          <input
            type="checkbox"
            role="switch"
            aria-label="Check for updates automatically"
            checked={s.autoCheckUpdates !== false}
            onChange={(e) => set({ autoCheckUpdates: e.target.checked })}
          />
        </div>
      </div>

      <h3>Sync</h3>
      {props.sync ? (
        <SyncSettingsSection {...props.sync} />
      ) : (
        <div className="settings-rows">
          <Row
            label={
              <>
                Cloud sync: <b>{s.syncEnabled ? "on" : "off"}</b>
              </>
            }
            unavailable
          />
          <p className="settings-small">
            End-to-end encrypted. Hosts, snippets, settings &amp; workspaces sync across your devices; passwords &amp; key
            passphrases never leave this machine.
          </p>
        </div>
      )}

      <div className="modal-actions">
        <button className="btn-accent" onClick={props.onClose}>
          Done
        </button>
      </div>
    </Modal>
  );
}
