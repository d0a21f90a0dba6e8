// Build tool: compresses every file under a folder with Brotli and writes a
// C++ source holding the table the program serves its page from.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pelko_embed <dist folder> <output.cpp>\n");
    return 2;
  }
  fs::path root = argv[1];
  std::vector<fs::path> files;
  if (fs::is_directory(root))
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());

  std::ostringstream out;
  out << "// Generated from the built page; do not edit.\n#include \"shell/assets.h\"\n\n"
         "namespace pelko_lib::shell {\nnamespace {\n";
  std::vector<std::pair<std::string, std::size_t>> entries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(files[i], std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(data.size()) + 1024);
    std::size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &packed_size, packed.data())) {
      std::fprintf(stderr, "pelko_embed: cannot compress %s\n", files[i].c_str());
      return 1;
    }
    out << "const unsigned char f" << i << "[] = {";
    for (std::size_t k = 0; k < packed_size; ++k) out << (k == 0 ? "\n" : k % 24 ? "," : ",\n") << unsigned(packed[k]);
    out << "};\n";
    entries.emplace_back("/" + fs::relative(files[i], root).generic_string(), packed_size);
  }
  out << "}  // namespace\n\nstd::span<const AssetEntry> embedded_assets() {\n"
         "  static const AssetEntry table[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    out << "    {\"" << entries[i].first << "\", f" << i << ", " << entries[i].second << "},\n";
  if (entries.empty()) out << "    {\"\", nullptr, 0},\n";
  out << "  };\n  return {table, " << entries.size() << "};\n}\n\n}  // namespace pelko_lib::shell\n";

  // An unchanged table is left as it is, time included: the build then
  // neither compiles it nor links the program again.
  {
    std::ifstream existing(argv[2], std::ios::binary);
    if (existing && std::string((std::istreambuf_iterator<char>(existing)), {}) == out.str()) return 0;
  }
  fs::create_directories(fs::path(argv[2]).parent_path());
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary);
    o << out.str();
    if (!o) return 1;
  }
  fs::rename(tmp, argv[2]);
  return 0;
}
