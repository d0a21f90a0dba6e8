import { expect, test } from "vitest";
import { quickTunnelSuffix, reusableLocalPort, type ServiceTunnel } from "./ServicesPanel";

test("a forward is reused only while listed, to the same place, and not after an error or a close", () => {
  const tunnels = new Map<number, ServiceTunnel>([
    [1, { hostId: "h", remotePort: 5173, remoteHost: "127.0.0.1", localPort: 5173 }],
    [2, { hostId: "h", remotePort: 8443, remoteHost: "", localPort: 8443 }],
    [3, { hostId: "other", remotePort: 9000, remoteHost: "127.0.0.1", localPort: 9000 }],
  ]);
  const states = new Map<number, string>();
  const reuse = (port: number, host = "127.0.0.1", listed = [1, 2, 3]) => reusableLocalPort(tunnels, new Set(listed), (id) => states.get(id), "h", port, host);
  expect(reuse(5173)).toBe(5173);
  expect(reuse(5173, "::1")).toBeNull();
  // No recorded remote host counts as 127.0.0.1.
  expect(reuse(8443)).toBe(8443);
  expect(reuse(9000)).toBeNull();
  states.set(1, "error");
  expect(reuse(5173)).toBeNull();
  states.set(2, "closed");
  expect(reuse(8443)).toBeNull();
  // A forward the core no longer lists is forgotten.
  expect(reuse(9000, "127.0.0.1", [1, 2])).toBeNull();
  expect([...tunnels.keys()]).toEqual([1, 2]);
});

test("the provider suffix is the setting when it begins with a dot", () => {
  expect(quickTunnelSuffix(".tunnels.example")).toBe(".tunnels.example");
  expect(quickTunnelSuffix("tunnels.example")).toBe(".trycloudflare.com");
  expect(quickTunnelSuffix(undefined)).toBe(".trycloudflare.com");
});
