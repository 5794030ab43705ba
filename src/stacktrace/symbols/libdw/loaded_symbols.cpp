#include "stacktrace/symbols/libdw/loaded_symbols.hpp"

#include <elf.h>
#include <link.h>

#include <cstring>

namespace kelto::stacktrace::symbols {
namespace {

struct search {
  std::uintptr_t address;
  std::string* name;
  bool found;
};

// The loader relocates the dynamic section's addresses in place on most targets and leaves them
// as link-time addresses on others (those whose dynamic section is read-only): an address that
// does not fall in the module is taken as one to add the load bias to.
std::uintptr_t loaded_address(const dl_phdr_info* info, ElfW(Addr) value) {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    if (value >= begin && value < begin + segment.p_memsz) return value;
  }
  return info->dlpi_addr + value;
}

// The number of symbols in the table, from the GNU hash table: past the highest bucket start,
// the chain of the last bucket runs to the entry whose low bit ends it.
std::size_t gnu_hash_count(const std::uint32_t* table) {
  const std::uint32_t buckets = table[0];
  const std::uint32_t first = table[1];  // symbols below it are not hashed
  const std::uint32_t bloom_words = table[2];
  const auto* bucket = reinterpret_cast<const std::uint32_t*>(
      reinterpret_cast<const ElfW(Addr)*>(table + 4) + bloom_words);
  const std::uint32_t* chain = bucket + buckets;
  std::uint32_t last = 0;
  for (std::uint32_t i = 0; i < buckets; ++i) {
    if (bucket[i] > last) last = bucket[i];
  }
  if (last < first) return first;
  while ((chain[last - first] & 1u) == 0) ++last;
  return last + 1;
}

// Called by dl_iterate_phdr with the loader's lock held: the module cannot go away meanwhile.
int visit(dl_phdr_info* info, std::size_t, void* data) {
  auto* s = static_cast<search*>(data);
  const ElfW(Dyn)* dynamic = nullptr;
  bool holds = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD && s->address >= begin && s->address < begin + segment.p_memsz) {
      holds = true;
    }
    if (segment.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(begin);
  }
  if (!holds) return 0;
  if (dynamic == nullptr) return 1;
  const ElfW(Sym)* symbols = nullptr;
  const char* strings = nullptr;
  std::size_t strings_size = 0;
  std::size_t count = 0;
  const std::uint32_t* gnu_hash = nullptr;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB:
        symbols = reinterpret_cast<const ElfW(Sym)*>(loaded_address(info, d->d_un.d_ptr));
        break;
      case DT_STRTAB:
        strings = reinterpret_cast<const char*>(loaded_address(info, d->d_un.d_ptr));
        break;
      case DT_STRSZ:
        strings_size = d->d_un.d_val;
        break;
      case DT_HASH:
        // The chain count is the symbol count.
        count = reinterpret_cast<const std::uint32_t*>(loaded_address(info, d->d_un.d_ptr))[1];
        break;
      case DT_GNU_HASH:
        gnu_hash = reinterpret_cast<const std::uint32_t*>(loaded_address(info, d->d_un.d_ptr));
        break;
      default:
        break;
    }
  }
  if (count == 0 && gnu_hash != nullptr) count = gnu_hash_count(gnu_hash);
  if (symbols == nullptr || strings == nullptr || count == 0) return 1;
  const ElfW(Sym)* best = nullptr;
  for (std::size_t i = 1; i < count; ++i) {
    const ElfW(Sym)& symbol = symbols[i];
    const int type = ELF64_ST_TYPE(symbol.st_info);
    if (symbol.st_shndx == SHN_UNDEF || symbol.st_size == 0 || symbol.st_name >= strings_size ||
        (type != STT_FUNC && type != STT_GNU_IFUNC)) {
      continue;
    }
    const std::uintptr_t begin = info->dlpi_addr + symbol.st_value;
    if (s->address < begin || s->address - begin >= symbol.st_size) continue;
    if (best == nullptr || binding_rank(symbol.st_info) > binding_rank(best->st_info)) {
      best = &symbol;
    }
  }
  if (best == nullptr) return 1;
  const char* name = strings + best->st_name;
  s->name->assign(name, strnlen(name, strings_size - best->st_name));
  s->found = !s->name->empty();
  return 1;
}

}  // namespace

bool loaded_symbol_at(std::uintptr_t address, std::string& name) {
  search s{address, &name, false};
  dl_iterate_phdr(visit, &s);
  return s.found;
}

}  // namespace kelto::stacktrace::symbols
