// Multipart bodies read in pieces: the only bytes held back are those that might begin
// a delimiter.
#include "Multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace storage {

namespace {

constexpr std::size_t kMaxHeaderBlock = 16 * 1024;

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::optional<std::string> MultipartBoundary(const std::string& contentType) {
  const std::string lower = Lower(contentType);
  if (lower.rfind("multipart/", 0) != 0) return std::nullopt;
  std::size_t at = 0;
  while ((at = lower.find(';', at)) != std::string::npos) {
    ++at;
    const std::size_t equals = lower.find('=', at);
    if (equals == std::string::npos) break;
    if (Trim(lower.substr(at, equals - at)) != "boundary") continue;
    std::string value = Trim(contentType.substr(equals + 1, contentType.find(';', equals) - equals - 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty() || value.size() > 70) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// The body begins with a delimiter without its CRLF; a CRLF put in front makes every
// delimiter look alike.
MultipartReader::MultipartReader(std::string boundary, Handlers handlers)
    : delimiter_("\r\n--" + boundary), handlers_(std::move(handlers)), pending_("\r\n") {}

void MultipartReader::Feed(const char* data, std::size_t length) {
  if (state_ == State::Epilogue) return;
  pending_.append(data, length);
  Run();
}

void MultipartReader::Run() {
  for (;;) {
    switch (state_) {
      case State::Preamble:
      case State::Body: {
        const std::size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // Keep what could be the start of a delimiter.
          const std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
          const std::size_t pass = pending_.size() - keep;
          if (state_ == State::Body && pass > 0) handlers_.data(pending_.data(), pass);
          pending_.erase(0, pass);
          return;
        }
        if (state_ == State::Body) {
          if (at > 0) handlers_.data(pending_.data(), at);
          handlers_.end();
        }
        pending_.erase(0, at + delimiter_.size());
        state_ = State::AfterBoundary;
        break;
      }
      case State::AfterBoundary: {
        if (pending_.size() < 2) return;
        if (pending_.compare(0, 2, "--") == 0) {
          state_ = State::Epilogue;
          pending_.clear();
          return;
        }
        // Transport padding (spaces and tabs) may follow a delimiter before its CRLF.
        const std::size_t end = pending_.find("\r\n");
        if (end == std::string::npos) {
          if (pending_.size() > 256) throw std::invalid_argument("a multipart delimiter line is too long");
          return;
        }
        if (!Trim(pending_.substr(0, end)).empty()) throw std::invalid_argument("text after a multipart delimiter");
        pending_.erase(0, end + 2);
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        // A part with no headers begins with its empty line at once.
        if (pending_.compare(0, 2, "\r\n") == 0) {
          pending_.erase(0, 2);
          handlers_.begin({});
          state_ = State::Body;
          break;
        }
        const std::size_t end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (pending_.size() > kMaxHeaderBlock) throw std::invalid_argument("the headers of a part are too long");
          return;
        }
        ParseHeaders(pending_.substr(0, end));
        pending_.erase(0, end + 4);
        state_ = State::Body;
        break;
      }
      case State::Epilogue:
        return;
    }
  }
}

void MultipartReader::ParseHeaders(const std::string& block) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t start = 0;
  while (start <= block.size()) {
    const std::size_t end = std::min(block.find("\r\n", start), block.size());
    const std::string line = block.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) throw std::invalid_argument("a part's header line has no name");
    headers.emplace_back(Lower(Trim(line.substr(0, colon))), Trim(line.substr(colon + 1)));
    start = end + 2;
  }
  handlers_.begin(headers);
}

}  // namespace storage
