#include "sessions/ssh_auth.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "util/encoding.h"
#include "util/utf8.h"

namespace pelko_lib::sessions {
namespace {

constexpr std::string_view kNulMessage = "provided data contained a nul byte and could not be used as as string";
constexpr std::string_view kNoAgentIdentity = "no identities in the ssh agent were accepted";
constexpr std::string_view kPassphraseMarker = "KEY_PASSPHRASE_REQUIRED";

// A method's outcome: nothing, or the message of its failure.
using Outcome = std::optional<std::string>;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool authenticated(SshSession& session) {
  auto l = session.lock();
  return libssh2_userauth_authenticated(session.raw()) != 0;
}

std::optional<std::string> read_key_file(const std::string& path) {
  auto text = platform::read_user_file(path, kMaxKeyFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A key or certificate file that is no regular file (a FIFO, /dev/zero) or
// is larger than a key file can be never reaches the library, which would
// wait on it or read it without end. One that cannot be opened is left to
// the library, whose message says so.
Outcome refuse_unusable_key_file(const std::string& path) {
  auto text = platform::read_user_file(path, kMaxKeyFileBytes);
  if (!text && text.error().code == 0) return text.error().text;
  return std::nullopt;
}

// Reads SSH wire strings (uint32 big-endian length, bytes).
struct WireReader {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  std::optional<std::span<const std::uint8_t>> string() {
    if (data.size() - pos < 4) return std::nullopt;
    std::uint32_t n = (std::uint32_t(data[pos]) << 24) | (data[pos + 1] << 16) | (data[pos + 2] << 8) | data[pos + 3];
    if (data.size() - pos - 4 < n) return std::nullopt;
    auto s = data.subspan(pos + 4, n);
    pos += 4 + std::size_t(n);
    return s;
  }
};

constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshMagic{"openssh-key-v1\0", 15};

// The decoded body of an OpenSSH private key, past its magic.
std::optional<std::vector<std::uint8_t>> openssh_key_body(std::string_view text) {
  auto begin = text.find(kOpenSshBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  auto end = text.find(kOpenSshEnd, begin + kOpenSshBegin.size());
  if (end == std::string_view::npos) return std::nullopt;
  std::string b64;
  for (char c : text.substr(begin + kOpenSshBegin.size(), end - begin - kOpenSshBegin.size()))
    if (!std::isspace(static_cast<unsigned char>(c))) b64 += c;
  auto bytes = base64_decode(b64);
  if (!bytes || bytes->size() < kOpenSshMagic.size() ||
      std::memcmp(bytes->data(), kOpenSshMagic.data(), kOpenSshMagic.size()) != 0)
    return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin() + kOpenSshMagic.size(), bytes->end());
}

std::string blob_key_type(std::span<const std::uint8_t> blob) {
  WireReader r{blob};
  auto type = r.string();
  return type ? std::string(type->begin(), type->end()) : std::string();
}

Outcome key_authenticate(SshSession& session, const std::string& user, const std::string& key_file,
                         const std::optional<std::string>& cert_file, const std::optional<std::string>& passphrase,
                         int& code) {
  code = 0;
  if (has_nul(user) || has_nul(key_file) || (cert_file && has_nul(*cert_file)) || (passphrase && has_nul(*passphrase)))
    return std::string(kNulMessage);
  for (const std::string* file : {&key_file, cert_file ? &*cert_file : nullptr})
    if (file)
      if (auto refused = refuse_unusable_key_file(*file)) return refused;
  auto l = session.lock();
  int rc = libssh2_userauth_publickey_fromfile_ex(session.raw(), user.c_str(), unsigned(user.size()),
                                                  cert_file ? cert_file->c_str() : nullptr, key_file.c_str(),
                                                  passphrase ? passphrase->c_str() : nullptr);
  if (rc == 0) return std::nullopt;
  code = rc;
  return ssh_error(session.raw(), rc).message;
}

Outcome password_authenticate(SshSession& session, const std::string& user, const std::string& password) {
  if (has_nul(user) || has_nul(password)) return std::string(kNulMessage);
  auto l = session.lock();
  int rc = libssh2_userauth_password_ex(session.raw(), user.c_str(), unsigned(user.size()), password.c_str(),
                                        unsigned(password.size()), nullptr);
  if (rc == 0) return std::nullopt;
  return ssh_error(session.raw(), rc).message;
}

Outcome agent_authenticate(SshSession& session, const std::string& user) {
  if (has_nul(user)) return std::string(kNulMessage);
  // The agent object is owned here and freed (disconnecting it) on every path.
  LIBSSH2_AGENT* raw = nullptr;
  {
    auto l = session.lock();
    raw = libssh2_agent_init(session.raw());
    if (!raw) return last_ssh_error(session.raw()).message;
  }
  struct AgentOwner {
    SshSession& session;
    LIBSSH2_AGENT* agent;
    ~AgentOwner() {
      auto l = session.lock();
      libssh2_agent_disconnect(agent);
      libssh2_agent_free(agent);
    }
  } owner{session, raw};

  auto l = session.lock();
  if (int rc = libssh2_agent_connect(raw); rc != 0) return ssh_error(session.raw(), rc).message;
  if (int rc = libssh2_agent_list_identities(raw); rc != 0) return ssh_error(session.raw(), rc).message;
  std::vector<libssh2_agent_publickey*> identities;
  for (libssh2_agent_publickey* prev = nullptr;;) {
    libssh2_agent_publickey* id = nullptr;
    int rc = libssh2_agent_get_identity(raw, &id, prev);
    if (rc != 0) break;
    identities.push_back(id);
    prev = id;
  }
  if (identities.empty()) return std::string(kNoAgentIdentity);
  Outcome last;
  for (auto* id : identities) {
    int rc = libssh2_agent_userauth(raw, user.c_str(), id);
    if (rc == 0) {
      if (libssh2_userauth_authenticated(session.raw())) return std::nullopt;
      continue;
    }
    last = ssh_error(session.raw(), rc).message;
  }
  return last ? last : std::string(kNoAgentIdentity);
}

// One keyboard-interactive call as its response callback sees it.
struct KeyboardInteractiveCall {
  const PromptContext& context;
  LIBSSH2_SESSION* session;
  // libssh2 limits the whole call, from its start, to the session's limit on
  // blocking calls, including the time its callback spends waiting for the
  // person. After each round of answers the limit is moved on by that time,
  // so every prompt keeps its own wait and the network its usual limit.
  std::time_t started = std::time(nullptr);
  long limit_ms = libssh2_session_get_timeout(session);

  void allow_time_spent_answering() const {
    if (limit_ms <= 0) return;  // no limit at all
    const long spent_s = long(std::time(nullptr) - started);
    // One second more: libssh2 counts in whole seconds from its own start.
    libssh2_session_set_timeout(session, limit_ms + (spent_s + 1) * 1000);
  }
};

LIBSSH2_USERAUTH_KBDINT_RESPONSE_FUNC(keyboard_interactive_prompt) {
  if (num_prompts < 0 || !prompts || !responses || !abstract || !*abstract) return;
  const auto& call = *static_cast<const KeyboardInteractiveCall*>(*abstract);
  const PromptContext& context = call.context;
  auto field = [](const char* text, long length) {
    return text && length > 0 ? utf8_repair(std::string_view(text, std::size_t(length))) : std::string();
  };
  const std::string request_name = field(name, name_len);
  const std::string request_instruction = field(instruction, instruction_len);
  for (int i = 0; i < num_prompts; ++i) {
    const std::string prompt = field(reinterpret_cast<const char*>(prompts[i].text), long(prompts[i].length));
    std::string answer = ask_prompt(context, request_name, request_instruction, prompt, prompts[i].echo != 0);
    // libssh2 frees each answer with the allocator it was created with (the
    // C library's, as sessions use no custom one).
    char* copy = static_cast<char*>(std::malloc(answer.size() + 1));
    if (copy) {
      std::memcpy(copy, answer.data(), answer.size());
      copy[answer.size()] = '\0';
      responses[i].text = copy;
      responses[i].length = unsigned(answer.size());
    } else {
      responses[i].text = nullptr;
      responses[i].length = 0;
    }
    std::fill(answer.begin(), answer.end(), '\0');
  }
  call.allow_time_spent_answering();
}

Outcome keyboard_interactive_auth(SshSession& session, const std::string& user, const PromptContext& context) {
  if (has_nul(user)) return std::string(kNulMessage);
  // The callback runs on this thread inside the library call and may wait
  // for the person; nothing else uses the session meanwhile.
  auto l = session.lock();
  KeyboardInteractiveCall call{context, session.raw()};
  void** abstract = libssh2_session_abstract(session.raw());
  void* previous = *abstract;
  *abstract = &call;
  int rc = libssh2_userauth_keyboard_interactive_ex(session.raw(), user.c_str(), unsigned(user.size()),
                                                    &keyboard_interactive_prompt);
  *abstract = previous;
  libssh2_session_set_timeout(session.raw(), call.limit_ms);
  if (rc == 0) return std::nullopt;
  return ssh_error(session.raw(), rc).message;
}

bool passphrase_flag(int code, const std::string& key_file) {
  if (code == LIBSSH2_ERROR_AUTHENTICATION_FAILED) return false;  // readable key, refused
  auto text = read_key_file(key_file);
  return text && key_text_is_encrypted(utf8_repair(*text));
}

}  // namespace

std::string expand_home_path(const std::string& path) {
  if (path.size() < 2 || !path.starts_with("~/")) return path;
  auto home = platform::home_folder();
  if (!home) return path;
  std::string base = home->string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + path.substr(1);
}

bool key_text_is_encrypted(std::string_view text) {
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
  if (text.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string_view::npos) return true;
  auto body = openssh_key_body(text);
  if (!body) return false;
  WireReader r{*body};
  auto cipher = r.string();
  if (!cipher || cipher->empty()) return false;
  return std::string_view(reinterpret_cast<const char*>(cipher->data()), cipher->size()) != "none";
}

std::optional<std::string> private_key_type(std::string_view text) {
  if (text.find("BEGIN RSA PRIVATE KEY") != std::string_view::npos) return "ssh-rsa";
  if (text.find("BEGIN DSA PRIVATE KEY") != std::string_view::npos) return "ssh-dss";
  if (text.find("BEGIN EC PRIVATE KEY") != std::string_view::npos) return "ecdsa";
  auto body = openssh_key_body(text);
  if (!body) return std::nullopt;
  WireReader r{*body};
  for (int skip = 0; skip < 3; ++skip)  // cipher, kdf name, kdf options
    if (!r.string()) return std::nullopt;
  if (body->size() - r.pos < 4) return std::nullopt;
  r.pos += 4;  // number of keys
  auto pub = r.string();
  if (!pub) return std::nullopt;
  std::string type = blob_key_type(*pub);
  if (type.empty()) return std::nullopt;
  return type;
}

Result<void> ssh_authenticate(SshSession& session, const SshProfile& profile,
                              const std::optional<PromptContext>& context) {
  const std::string& user = profile.username;
  const std::string& method = profile.auth;
  Outcome primary, fallback;
  bool passphrase_needed = false;

  if (method == "key") {
    const std::string key_file = expand_home_path(profile.key_path.value_or(""));
    std::optional<std::string> cert_file;
    if (profile.certificate_path && !profile.certificate_path->empty())
      cert_file = expand_home_path(*profile.certificate_path);
    std::optional<std::string> passphrase;
    if (profile.passphrase && !profile.passphrase->empty()) passphrase = profile.passphrase;
    int code = 0;
    primary = key_authenticate(session, user, key_file, cert_file, passphrase, code);
    if (primary) passphrase_needed = passphrase_flag(code, key_file);
  } else if (method == "password") {
    primary = password_authenticate(session, user, profile.password.value_or(""));
  } else if (method == "interactive") {
    if (context) primary = keyboard_interactive_auth(session, user, *context);
  } else {
    primary = agent_authenticate(session, user);
  }

  const bool agent_primary = method != "key" && method != "password" && method != "interactive";
  if (!authenticated(session) && !agent_primary && method != "interactive")
    fallback = agent_authenticate(session, user);
  if (context && !authenticated(session)) {
    if (auto kbd = keyboard_interactive_auth(session, user, *context)) fallback = kbd;
  }
  if (authenticated(session)) return {};

  std::string message = primary ? *primary : fallback ? *fallback : std::string("authentication failed");
  const std::string who = user + "@" + profile.host + ": " + message;
  if (passphrase_needed)
    return fail(std::string(kPassphraseMarker) +
                ": This key is passphrase-protected. Enter its passphrase or add it to your ssh-agent. (" + who + ")");
  return fail("auth failed for " + who);
}

}  // namespace pelko_lib::sessions
