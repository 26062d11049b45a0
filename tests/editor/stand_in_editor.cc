// SPDX-License-Identifier: MIT
// The tests' own editor: does to the file it is given what its orders say,
// the same on POSIX and on Windows (cross-built as EDIT.EXE, which cmd.exe
// starts for "EDIT TILMOR.TMP").
//
//   stand_in_editor [ARGUMENTS...] FILE
//
// The orders are in the file named by STAND_IN_ORDERS (none: keep the file as
// it is). One order a line, carried out in turn:
//
//   write N          the next N bytes of the orders (then a line feed) become FILE
//   delete           FILE is removed
//   huge N           FILE is made N bytes long (the new bytes are zero)
//   snapshot PATH    FILE, as it is now, is copied to PATH
//   args PATH        the arguments are written to PATH, each as [ARGUMENT]
//   touch PATH       PATH is created (a marker: "the editor has got this far")
//   wait PATH        waits until PATH exists, at most a minute
//   sleep MS         waits MS milliseconds
//   exit STATUS      ends here with that status
//
// Paths are as the running system reads them. A malformed order ends the run
// with status 99 and a line on standard error, so that a broken table shows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace {

constexpr int kBadOrders = 99;

int refuse(const std::string& why) {
  std::fprintf(stderr, "stand_in_editor: %s\n", why.c_str());
  return kBadOrders;
}

bool read_all(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *bytes = all.str();
  return true;
}

bool write_all(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

bool to_number(const std::string& text, unsigned long long* number) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *number = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return refuse("no file to edit");
  const std::string file = argv[argc - 1];
  const char* orders_path = std::getenv("STAND_IN_ORDERS");
  std::string orders;
  if (orders_path != nullptr && *orders_path != '\0' && !read_all(orders_path, &orders)) {
    return refuse(std::string("cannot read the orders in ") + orders_path);
  }

  std::size_t at = 0;
  while (at < orders.size()) {
    std::size_t end = orders.find('\n', at);
    if (end == std::string::npos) end = orders.size();
    std::string line = orders.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    std::size_t blank = line.find(' ');
    std::string verb = line.substr(0, blank);
    std::string operand = blank == std::string::npos ? "" : line.substr(blank + 1);
    unsigned long long number = 0;
    std::error_code error;

    if (verb == "write" && to_number(operand, &number)) {
      if (number > orders.size() - std::min(at, orders.size())) return refuse("write: fewer bytes than announced");
      if (!write_all(file, orders.substr(at, number))) return refuse("write: cannot write " + file);
      at += number + 1;
    } else if (verb == "delete") {
      if (!std::filesystem::remove(file, error)) return refuse("delete: cannot remove " + file);
    } else if (verb == "huge" && to_number(operand, &number)) {
      std::filesystem::resize_file(file, number, error);
      if (error) return refuse("huge: " + error.message());
    } else if (verb == "snapshot" && !operand.empty()) {
      std::string bytes;
      if (!read_all(file, &bytes) || !write_all(operand, bytes)) return refuse("snapshot: cannot copy to " + operand);
    } else if (verb == "args" && !operand.empty()) {
      std::string bytes;
      for (int i = 1; i < argc; ++i) bytes += std::string("[") + argv[i] + "]";
      if (!write_all(operand, bytes)) return refuse("args: cannot write " + operand);
    } else if (verb == "touch" && !operand.empty()) {
      if (!write_all(operand, "")) return refuse("touch: cannot create " + operand);
    } else if (verb == "wait" && !operand.empty()) {
      auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!std::filesystem::exists(operand, error)) {
        if (std::chrono::steady_clock::now() > give_up) return refuse("wait: " + operand + " never came");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (verb == "sleep" && to_number(operand, &number)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(number));
    } else if (verb == "exit" && to_number(operand, &number)) {
      return static_cast<int>(number);
    } else {
      return refuse("unknown order: " + line);
    }
  }
  return 0;
}
