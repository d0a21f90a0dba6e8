import { invoke } from "./core";

// The system's file and message dialogs.
export type MessageKind = "info" | "warning" | "error";
export type MessageButtons = "YesNo" | "OkCancel" | { OkCancelCustom: [string, string] } | { OkCustom: string };

export interface OpenOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
}
export interface SaveOptions {
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

// Keys left out are not sent.
function defined<T extends object>(o: T): Partial<T> {
  return Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined)) as Partial<T>;
}

// The chosen path, or null when the dialog was cancelled.
export async function open(options: OpenOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options: defined(options) });
}

export async function save(options: SaveOptions = {}): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", { options: defined(options) });
}

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
  okLabel?: string;
  cancelLabel?: string;
}

type TitleOrOptions = string | MessageOptions | undefined;
const asOptions = (o: TitleOrOptions): MessageOptions => (typeof o === "string" ? { title: o } : (o ?? {}));

function send(message: string, o: MessageOptions, buttons: MessageButtons | undefined): Promise<string> {
  return invoke<string>("plugin:dialog|message", defined({ message, title: o.title, kind: o.kind, buttons }));
}

// A two-button question: true exactly when the pressed button is the ok one.
async function twoButtons(message: string, options: TitleOrOptions, plain: MessageButtons, ok: string, cancel: string) {
  const o = asOptions(options);
  const custom = o.okLabel !== undefined || o.cancelLabel !== undefined;
  const okLabel = o.okLabel ?? ok;
  const buttons: MessageButtons = custom ? { OkCancelCustom: [okLabel, o.cancelLabel ?? cancel] } : plain;
  return (await send(message, o, buttons)) === okLabel;
}

export function ask(message: string, options?: TitleOrOptions): Promise<boolean> {
  return twoButtons(message, options, "YesNo", "Yes", "No");
}

export function confirm(message: string, options?: TitleOrOptions): Promise<boolean> {
  return twoButtons(message, options, "OkCancel", "Ok", "Cancel");
}

// A plain message with the system's single button, or a named one.
export async function message(text: string, options?: TitleOrOptions): Promise<void> {
  const o = asOptions(options);
  await send(text, o, o.okLabel !== undefined ? { OkCustom: o.okLabel } : undefined);
}
