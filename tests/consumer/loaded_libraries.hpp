// Which of the collection's shared libraries this process loaded: each consumer checks that it got
// the flavour its build type asks for, from the place it was installed to.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fstream>
#endif

// KELTO_CONSUMER_FLAVOUR: "release" or "debug". KELTO_CONSUMER_LIBDIR: the directory the libraries
// must come from (Linux; empty to accept any).
namespace consumer {

inline std::string file_name(const std::string& name, bool debug) {
#ifdef _WIN32
  return name + (debug ? "d" : "") + ".dll";
#else
  return "lib" + name + (debug ? "d" : "") + ".so";
#endif
}

#ifndef _WIN32
// The path of the loaded file whose name is `wanted` or `wanted` followed by a version suffix.
inline std::string loaded_path(const std::vector<std::string>& paths, const std::string& wanted) {
  for (const std::string& path : paths) {
    const std::string base = path.substr(path.rfind('/') + 1);
    if (base == wanted || base.rfind(wanted + ".", 0) == 0) return path;
  }
  return {};
}
#endif

// Returns the number of problems: a library not loaded, loaded in the other flavour, under its
// old lib-prefixed DLL name, or from another directory.
inline int check_loaded(std::initializer_list<const char*> libraries) {
  const bool debug = std::string(KELTO_CONSUMER_FLAVOUR) == "debug";
  const std::string libdir = KELTO_CONSUMER_LIBDIR;
  int failures = 0;
  auto report = [&failures](bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what.c_str());
    failures += ok ? 0 : 1;
  };
#ifdef _WIN32
  for (const char* name : libraries) {
    const std::string wanted = file_name(name, debug);
    report(GetModuleHandleA(wanted.c_str()) != nullptr, wanted + " is loaded");
    const std::string other = file_name(name, !debug);
    report(GetModuleHandleA(other.c_str()) == nullptr, other + " is not loaded");
    report(GetModuleHandleA(("lib" + wanted).c_str()) == nullptr,
           "lib" + wanted + " is not loaded");
  }
#else
  std::vector<std::string> paths;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::size_t slash = line.find('/');
    if (slash != std::string::npos && line.find("/libkelto_", slash) != std::string::npos) {
      paths.push_back(line.substr(slash));
    }
  }
  for (const char* name : libraries) {
    const std::string wanted = file_name(name, debug);
    const std::string path = loaded_path(paths, wanted);
    report(!path.empty(), wanted + " is loaded" + (path.empty() ? "" : " (" + path + ")"));
    if (!path.empty() && !libdir.empty()) {
      report(path.substr(0, path.rfind('/')) == libdir, wanted + " comes from " + libdir);
    }
    const std::string other = file_name(name, !debug);
    report(loaded_path(paths, other).empty(), other + " is not loaded");
  }
#endif
  return failures;
}

}  // namespace consumer
