// The SAM-BA client on arbitrary replies: the handshake and version, word and memory reads,
// the extensions' acknowledgements and checksum. It returns what it was asked for (a read of n
// bytes gives n bytes, the version starts with "v" and its extensions are the ones it names)
// or fails with a SAM-BA error; nothing else escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "samba/samba_client.h"
#include "script_port.h"

namespace s = orvane::samba;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  s::SambaLimits limits;
  limits.settle = std::chrono::milliseconds{0};
  s::SambaClient client(std::make_unique<orvane::fuzz::ScriptPort>(
                            std::string_view(reinterpret_cast<const char*>(data), size)),
                        limits);
  try {
    client.connect();
    const std::string& v = client.version();
    if (v.empty() || v[0] != 'v') std::abort();
    const auto want = s::parse_extensions(v);
    const auto got = client.extensions();
    if (got.erase != want.erase || got.program != want.program || got.checksum != want.checksum)
      std::abort();
    (void)client.read_word(s::DSU_DID);
    (void)client.read_half(s::APP_BASE);
    (void)client.read_byte(s::APP_BASE);
    if (client.read_memory(s::APP_BASE, 200).size() != 200) std::abort();
    client.erase_from(s::APP_BASE);
    client.set_program_source(s::SRAM_BASE);
    client.program_from_source(s::APP_BASE, s::PAGE_SIZE);
    (void)client.checksum(s::APP_BASE, s::PAGE_SIZE);
  } catch (const s::SambaError&) {
  }
  return 0;
}
