// Opens one of the file dialogs on its own, outside a file manager tab, for
// the page's automation: a remote request names a saved host, which gets its
// own SFTP connection for as long as the dialog is open.
import { useEffect, useRef, useState } from "react";
import { backend, type HostRecord } from "../../bridge/backend";
import { showMessage } from "../../shell/dialogs";
import { applyPermissions, errorText } from "./fileText";
import { FilePreviewDialog } from "./FilePreviewDialog";
import { parsePermissions, PermissionsDialog } from "./PermissionsDialog";
import { QuickEditor } from "./QuickEditor";
import type { FileSide } from "./types";

export interface FileDialogRequest {
  kind: "preview" | "edit" | "permissions";
  side: FileSide;
  path: string;
  name: string;
  size?: number;
  perms?: string;
  hostId?: string;
}

export interface FileDialogHostProps {
  request: FileDialogRequest;
  hosts: readonly HostRecord[];
  resolveHost: (host: HostRecord) => Promise<HostRecord | null>;
  onClose: () => void;
}

export function FileDialogHost({ request, hosts, resolveHost, onClose }: FileDialogHostProps) {
  const remote = request.side === "remote";
  const [conn, setConn] = useState<number | null>(null);
  const [ready, setReady] = useState(!remote);
  // A new hosts list while the dialog is open does not reconnect it.
  const from = useRef({ hosts, resolveHost });

  useEffect(() => {
    if (!remote) return;
    let gone = false;
    let id: number | null = null;
    (async () => {
      const saved = from.current.hosts.find((h) => h.id === request.hostId);
      const resolved = saved ? await from.current.resolveHost(saved) : null;
      if (resolved) id = await backend.sftpConnect(resolved);
      if (gone && id !== null) backend.sftpDisconnect(id).catch(() => {});
      else {
        setConn(id);
        setReady(true);
      }
    })().catch((e) => !gone && (setReady(true), showMessage(errorText(e), { title: "Connection failed", kind: "error" })));
    return () => {
      gone = true;
      if (id !== null) backend.sftpDisconnect(id).catch(() => {});
    };
  }, [remote, request.hostId]);

  if (!ready) return null;
  const { side, path, name } = request;
  if (request.kind === "preview")
    return <FilePreviewDialog entry={{ name, path, size: request.size ?? 0 }} side={side} connectionId={conn} onClose={onClose} />;
  if (request.kind === "edit")
    return <QuickEditor side={side} connectionId={conn} path={path} name={name} onClose={onClose} onSaved={() => {}} />;
  return (
    <PermissionsDialog
      name={name}
      initialMode={parsePermissions(request.perms)}
      onClose={onClose}
      onApply={(mode) =>
        applyPermissions(side, conn, path, mode).then(onClose, (e) =>
          showMessage(errorText(e), { title: "Change permissions failed", kind: "error" }),
        )
      }
    />
  );
}
