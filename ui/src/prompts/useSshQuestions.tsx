// The SSH questions the root asks, one at a time from each queue: a host key
// to accept, a keyboard-interactive prompt, a host's password, then a
// pane's key passphrase.
import { useCallback, useState } from "react";
import { backend, type HostKeyRequest, type HostRecord, type SshPromptRequest } from "../bridge/backend";
import type { PassphraseEntry } from "../terminal/usePanes";
import { HostKeyDialog } from "./HostKeyDialog";
import { passphrasePromptText, passwordPromptText, SecretPromptDialog } from "./SecretPromptDialog";
import { SshPromptDialog } from "./SshPromptDialog";

interface PasswordAsk {
  host: HostRecord;
  refused?: boolean;
  answer(result: { secret: string; remember: boolean } | null): void;
}

export interface PassphraseAnswers {
  entry: PassphraseEntry | undefined;
  submit(entry: PassphraseEntry, secret: string, remember: boolean): void;
  drop(paneId: string): void;
}

export function useSshQuestions() {
  const [hostKeyQueue, setHostKeyQueue] = useState<HostKeyRequest[]>([]);
  const [promptQueue, setPromptQueue] = useState<SshPromptRequest[]>([]);
  const [passwordAsk, setPasswordAsk] = useState<PasswordAsk | null>(null);

  const askPassword = useCallback(
    (host: HostRecord, refused?: boolean) =>
      new Promise<{ secret: string; remember: boolean } | null>((answer) => setPasswordAsk({ host, refused, answer })),
    [],
  );
  const hostKeyAsked = useCallback((r: HostKeyRequest) => setHostKeyQueue((q) => [...q, r]), []);
  const promptAsked = useCallback((r: SshPromptRequest) => setPromptQueue((q) => [...q, r]), []);

  const answerHostKey = (accept: boolean) => {
    const first = hostKeyQueue[0];
    if (!first) return;
    backend.respondHostKey(first.reqId, accept).catch(() => {});
    setHostKeyQueue((q) => q.filter((r) => r !== first));
  };
  const answerPrompt = (text: string) => {
    const first = promptQueue[0];
    if (!first) return;
    backend.respondSshPrompt(first.reqId, text).catch(() => {});
    setPromptQueue((q) => q.filter((r) => r !== first));
  };

  const asking = !!hostKeyQueue[0] || !!promptQueue[0] || !!passwordAsk;
  const dialogs = ({ entry: passphrase, submit, drop }: PassphraseAnswers) => (
    <>
      {hostKeyQueue[0] && <HostKeyDialog key={hostKeyQueue[0].reqId} request={hostKeyQueue[0]} onAnswer={answerHostKey} />}
      {promptQueue[0] && <SshPromptDialog key={promptQueue[0].reqId} request={promptQueue[0]} onAnswer={answerPrompt} />}
      {!hostKeyQueue[0] && !promptQueue[0] && passwordAsk && (
        <SecretPromptDialog
          {...passwordPromptText(passwordAsk.host, passwordAsk.refused)}
          onSubmit={(secret, remember) => {
            setPasswordAsk(null);
            passwordAsk.answer({ secret, remember });
          }}
          onCancel={() => {
            setPasswordAsk(null);
            passwordAsk.answer(null);
          }}
        />
      )}
      {!hostKeyQueue[0] && !promptQueue[0] && !passwordAsk && passphrase && (
        <SecretPromptDialog
          key={passphrase.paneId}
          {...passphrasePromptText(passphrase.target)}
          onSubmit={(secret, remember) => submit(passphrase, secret, remember)}
          onCancel={() => drop(passphrase.paneId)}
        />
      )}
    </>
  );
  return { askPassword, hostKeyAsked, promptAsked, asking, dialogs };
}
