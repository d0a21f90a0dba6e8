#pragma once
// Pieces of the GTK shell that live in their own files.
namespace pelko_lib::shell {
// Makes global hot keys available once GTK is initialised.
void install_hotkey_backend();
}  // namespace pelko_lib::shell
