// What the tool prints. Every line a verb writes goes through print_out (standard output) or
// print_err (standard error); neither throws, so a full disk, a closed descriptor or a full device
// never ends the tool with an exception.
//
// The first write to standard output that fails is remembered with its error number, and later
// writes to it are skipped; finish_output, called once when the verb is done, flushes standard
// output and turns a failure into an error message and a failing exit status, so no verb reports
// success for output that was lost. A failed write to standard error has nowhere to be reported
// and is ignored.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string_view>
#include <utility>

namespace zarnith::tool {

// Called first: a standard stream whose descriptor is closed when the tool starts gets /dev/null,
// opened read-only, in its place. Otherwise the next file the tool opens, a database among them,
// would take that descriptor and receive the stream's text; now writes to the stream fail instead
// (and for standard output are reported).
void reserve_standard_descriptors();

// Writes `text` to standard output unless an earlier write failed; returns whether standard
// output still works.
bool write_out(std::string_view text);
void write_err(std::string_view text);

template <class... T>
bool print_out(fmt::format_string<T...> format, T&&... args) {
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), format, std::forward<T>(args)...);
  return write_out({text.data(), text.size()});
}

template <class... T>
void print_err(fmt::format_string<T...> format, T&&... args) {
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), format, std::forward<T>(args)...);
  write_err({text.data(), text.size()});
}

// Flushes standard output and returns the exit status: `status`, unless writing standard output
// failed, which is then reported on standard error ("zarnith VERB: cannot write standard output:
// ...", or "zarnith: ..." for an empty `verb`) and makes a successful status a failing one.
int finish_output(std::string_view verb, int status);

}  // namespace zarnith::tool
