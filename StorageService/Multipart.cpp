// Multipart bodies read in pieces: the only bytes held back are those that might begin
// a delimiter, and the line after a boundary until it shows whether it is one.
#include "Multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace storage {

namespace {

constexpr std::size_t kMaxHeaderBlock = 16 * 1024;
constexpr std::size_t kMaxPadding = 256;  // spaces and tabs after a delimiter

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
    // Quoted as a MIME parameter ("..."), or in single quotes as some writers do.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (value.empty() || value.size() > 70) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Lines may end in CRLF or in LF alone, and writers of both kinds are common: a delimiter
// is matched from its LF, and a CR just before that LF belongs to it. A body begins with
// a delimiter without a line end before it; an LF put in front makes every delimiter alike.
MultipartReader::MultipartReader(std::string boundary, Handlers handlers)
    : delimiter_("\n--" + boundary), handlers_(std::move(handlers)), pending_("\n") {}

void MultipartReader::Feed(const char* data, std::size_t length) {
  if (state_ == State::Epilogue) return;
  pending_.append(data, length);
  Run();
}

// What follows the boundary at `at`: "--" closes the body; spaces or tabs (transport
// padding) and a line end begin the next part, whose headers start at `next`; anything
// else makes the line content, as a delimiter is the boundary's whole line.
MultipartReader::Follows MultipartReader::Following(std::size_t at, std::size_t& next) const {
  const std::size_t size = pending_.size();
  if (at < size && pending_[at] == '-') {
    if (at + 1 == size) return Follows::Unknown;
    return pending_[at + 1] == '-' ? Follows::Close : Follows::Content;
  }
  std::size_t i = at;
  while (i < size && i - at <= kMaxPadding && (pending_[i] == ' ' || pending_[i] == '\t')) ++i;
  if (i - at > kMaxPadding) return Follows::Content;
  if (i == size || (pending_[i] == '\r' && i + 1 == size)) return Follows::Unknown;
  if (pending_[i] == '\r') ++i;
  if (pending_[i] != '\n') return Follows::Content;
  next = i + 1;
  return Follows::Next;
}

void MultipartReader::Run() {
  for (;;) {
    switch (state_) {
      case State::Preamble:
      case State::Body: {
        std::size_t at = pending_.find(delimiter_), next = 0;
        Follows follows = Follows::Unknown;
        while (at != std::string::npos &&
               (follows = Following(at + delimiter_.size(), next)) == Follows::Content)
          at = pending_.find(delimiter_, at + 1);
        // A delimiter's CR is told apart from content only once its LF is seen.
        const std::size_t cut = at != std::string::npos && at > 0 && pending_[at - 1] == '\r' ? at - 1 : at;
        if (at == std::string::npos || follows == Follows::Unknown) {
          // Keep what could begin a delimiter, with the CR before it.
          const std::size_t pass =
              at != std::string::npos ? cut : pending_.size() - std::min(pending_.size(), delimiter_.size());
          if (state_ == State::Body && pass > 0) handlers_.data(pending_.data(), pass);
          pending_.erase(0, pass);
          return;
        }
        if (state_ == State::Body) {
          if (cut > 0) handlers_.data(pending_.data(), cut);
          handlers_.end();
        }
        if (follows == Follows::Close) {
          state_ = State::Epilogue;
          pending_.clear();
          return;
        }
        pending_.erase(0, next);
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        // The headers end at the first empty line; a part with none begins with it.
        std::size_t start = 0;
        for (;;) {
          const std::size_t end = pending_.find('\n', start);
          if (end == std::string::npos || end > kMaxHeaderBlock) {
            if (pending_.size() > kMaxHeaderBlock) throw std::invalid_argument("the headers of a part are too long");
            return;
          }
          if (end == start || (end == start + 1 && pending_[start] == '\r')) break;
          start = end + 1;
        }
        ParseHeaders(pending_.substr(0, start));
        pending_.erase(0, pending_.find('\n', start) + 1);
        state_ = State::Body;
        break;
      }
      case State::Epilogue:
        return;
    }
  }
}

// `block`: the header lines, each with its line end.
void MultipartReader::ParseHeaders(const std::string& block) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (std::size_t start = 0; start < block.size();) {
    const std::size_t end = block.find('\n', start);
    std::string line = block.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) throw std::invalid_argument("a part's header line has no name");
    headers.emplace_back(Lower(Trim(line.substr(0, colon))), Trim(line.substr(colon + 1)));
    start = end + 1;
  }
  handlers_.begin(headers);
}

}  // namespace storage
