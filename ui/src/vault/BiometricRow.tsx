// The settings row of the biometric unlock. This platform has none, so the
// row says so and its switch stays off; the flows behind it stay whole.
import { BIOMETRIC_NAME, type VaultFlows } from "./useVault";

export function BiometricRow({ flows }: { flows: VaultFlows }) {
  const b = flows.biometric;
  const unavailable = !b.available && !b.enrolled;
  const disabled = flows.disabling || flows.switching || b.enrolled === null || !!b.error || unavailable;
  const status = flows.switching ? "Updating..." : b.enrolled === null || unavailable ? "Unavailable" : b.enrolled ? "On" : "Off";
  return (
    <div className="settings-row">
      <span>
        Unlock with {BIOMETRIC_NAME}
        <br />
        <span className="settings-small">
          {unavailable
            ? "Biometric unlock is not available on this platform."
            : "Stores the vault passcode in your login Keychain. The Keychain item itself is not biometric-protected."}
        </span>
        {b.error && (
          <>
            <br />
            <span className="hostkey-danger">{b.error}</span>
          </>
        )}
      </span>
      <span className="settings-row-action">
        <input
          type="checkbox"
          role="switch"
          aria-label={`Unlock with ${BIOMETRIC_NAME}`}
          checked={b.enrolled === true}
          disabled={disabled}
          onChange={() => void flows.toggleBiometric()}
        />
        <span className="settings-small">{status}</span>
        {b.error && <button onClick={() => void flows.refreshBiometric()}>Retry {BIOMETRIC_NAME} status</button>}
      </span>
    </div>
  );
}
