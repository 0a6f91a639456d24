// The response reader: one server response off the stream, its lines and literals, each bounded,
// every byte moving the command's deadline on.

#include <algorithm>

#include "lib/session_impl.hpp"

namespace quillmere::imap {

using contracts::support::Bytes;
using detail::RawResponse;
using detail::Step;

namespace {

constexpr std::size_t kSmallestLiteralPiece = 4 * 1024;

}  // namespace

// The literal's buffer is reserved at its announced size at once, which the caller has held to
// its bound: growing it by steps would hold the old buffer and the new one together at each
// step, up to twice the message just above a doubling. Each piece is about a second's worth at
// the steady rate, so that bytes earn their time as they come.
runtime::Task<Step<Bytes>> ImapSession::Impl::read_literal(std::size_t size) {
    const std::size_t piece =
        std::clamp(options.timeouts.steady_rate, kSmallestLiteralPiece, detail::kLiteralChunk);
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        if (expired()) {
            co_return std::unexpected(ImapFailure::Timeout);
        }
        auto chunk = co_await stream.read_exact(std::min(piece, size - out.size()));
        if (!chunk) {
            co_return std::unexpected(detail::failure_of(chunk.error()));
        }
        allow(chunk->size());
        out.insert(out.end(), chunk->begin(), chunk->end());
    }
    co_return out;
}

// One response: its lines and the literals announced at their ends, each literal within
// `literal_bound` when one is given.
runtime::Task<Step<RawResponse>> ImapSession::Impl::read_response(
    std::optional<std::size_t> literal_bound) {
    RawResponse r;
    std::size_t used = 0;
    const ImapLimits& limits = options.limits;
    // A bounded literal bounds its response too: what a quoted string or a long line brings
    // instead of the literal counts as well, so that each record kept stays within the bound.
    const std::size_t whole =
        literal_bound && *literal_bound < limits.max_response
            ? std::min(limits.max_response, *literal_bound + detail::kBeyondLiteral)
            : limits.max_response;
    const auto too_large = [&] {
        if (whole < limits.max_response) {
            passed_bound = literal_bound;
        }
        return std::unexpected(ImapFailure::TooLarge);
    };
    while (true) {
        const std::size_t budget = whole - used;
        if (expired()) {
            co_return std::unexpected(ImapFailure::Timeout);
        }
        auto line = co_await stream.read_line(std::min(limits.max_line, budget));
        if (!line) {
            const ImapFailure failure = detail::failure_of(line.error());
            if (failure == ImapFailure::TooLarge) {
                co_return too_large();
            }
            co_return std::unexpected(failure);
        }
        allow(line->size());
        used += line->size();
        // Most responses are one line: it becomes the text as it is, without a copy.
        const std::size_t starts = r.text.size();
        if (r.text.empty())
            r.text = std::move(*line);
        else
            r.text += *line;
        // A literal announcement "{N}" or "{N+}" ends the line.
        std::string_view l = std::string_view(r.text).substr(starts);
        if (l.empty() || l.back() != '}') {
            co_return r;
        }
        const std::size_t open_brace = l.rfind('{');
        if (open_brace == std::string_view::npos) {
            co_return r;
        }
        std::string_view digits = l.substr(open_brace + 1, l.size() - open_brace - 2);
        if (!digits.empty() && digits.back() == '+') {
            digits.remove_suffix(1);
        }
        if (digits.empty() || digits.size() > 19 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos) {
            co_return r;
        }
        std::uint64_t size = 0;
        for (char c : digits) {
            size = size * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (literal_bound && size > *literal_bound) {
            passed_bound = literal_bound;
            co_return std::unexpected(ImapFailure::TooLarge);
        }
        if (size > whole - used) {
            co_return too_large();
        }
        auto literal = co_await read_literal(static_cast<std::size_t>(size));
        if (!literal) {
            co_return std::unexpected(literal.error());
        }
        used += literal->size();
        r.literals.push_back(std::move(*literal));
    }
}

}  // namespace quillmere::imap
