// A streaming reader of multipart bodies (RFC 2046), as a multipart upload sends them:
// fed the body in pieces of any size, it hands on each part's headers and bytes without
// holding a whole part.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace storage {

// The boundary parameter of a multipart Content-Type, or nothing when it has none.
std::optional<std::string> MultipartBoundary(const std::string& contentType);

class MultipartReader {
 public:
  struct Handlers {
    // A part begins; its header lines (names lowercased, values trimmed).
    std::function<void(const std::vector<std::pair<std::string, std::string>>& headers)> begin;
    std::function<void(const char* data, std::size_t length)> data;  // bytes of the current part
    std::function<void()> end;                                      // the current part ended
  };
  MultipartReader(std::string boundary, Handlers handlers);

  // Throws std::invalid_argument when the body is not well formed.
  void Feed(const char* data, std::size_t length);
  // True once the closing boundary was read.
  bool Complete() const { return state_ == State::Epilogue; }

 private:
  enum class State { Preamble, Headers, Body, Epilogue };
  enum class Follows { Next, Close, Content, Unknown };
  void Run();
  Follows Following(std::size_t at, std::size_t& next) const;
  void ParseHeaders(const std::string& block);

  std::string delimiter_;  // LF "--" boundary
  Handlers handlers_;
  State state_ = State::Preamble;
  std::string pending_;  // bytes not yet passed on
};

}  // namespace storage
