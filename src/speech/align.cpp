#include "speech/align.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace rv::speech {
namespace {

std::string key(const std::string& w) {
  std::string out;
  for (unsigned char c : w) {
    if (c >= 0x80) out.push_back(char(c));  // letters of other scripts compare as they are
    else if (std::isalnum(c)) out.push_back(char(std::tolower(c)));
  }
  return out;
}

// What replacing one word by the other costs: 0 for the same word, from 0.5
// for a near miss ("show" heard as "shoe") up to 1 for different words, so
// the cheapest alignment pairs the words that sound alike.
double substitution(const std::string& x, const std::string& y) {
  if (x == y) return 0;
  std::vector<size_t> prev(y.size() + 1), cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= y.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  double longest = double(std::max<size_t>({x.size(), y.size(), 1}));
  return 0.5 + 0.5 * std::min(1.0, double(prev[y.size()]) / longest);
}

}  // namespace

Result<Transcript> alignScript(const std::string& script, const Transcript& heard) {
  Transcript out;
  out.language = heard.language;
  out.duration = heard.duration;
  out.model = heard.model;
  out.modelSha256 = heard.modelSha256;
  // The script's words, and where its lines start.
  std::vector<size_t> lineStarts;
  {
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      bool first = true;
      for (std::string w; words >> w;) {
        if (first) lineStarts.push_back(out.words.size());
        first = false;
        out.words.push_back({w, 0, 0, 0});
      }
    }
  }
  const auto& h = heard.words;
  const size_t n = out.words.size(), m = h.size();
  if (n == 0 || m == 0) {
    out.words.clear();
    return out;
  }
  if (n * m > kMaxAlignCells)
    return fail("the script is too long to align with this recording at once; align it a part at a time",
                ErrorCode::Invalid);
  // Edit distance over words, then the matches along one cheapest path.
  std::vector<std::vector<double>> d(n + 1, std::vector<double>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = double(i);
  for (size_t j = 0; j <= m; ++j) d[0][j] = double(j);
  std::vector<std::string> a(n), b(m);
  for (size_t i = 0; i < n; ++i) a[i] = key(out.words[i].text);
  for (size_t j = 0; j < m; ++j) b[j] = key(h[j].text);
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + substitution(a[i - 1], b[j - 1])});
  std::vector<long> match(n, -1);
  for (size_t i = n, j = m; i > 0 && j > 0;) {
    if (d[i][j] == d[i - 1][j - 1] + substitution(a[i - 1], b[j - 1])) {
      match[i - 1] = long(j - 1);  // the same word, or one heard differently
      --i, --j;
    } else if (d[i][j] == d[i - 1][j] + 1) {
      --i;
    } else {
      --j;
    }
  }
  // Matched words take their times; the rest share the gaps.
  double from = h.front().start;
  size_t gapStart = 0;
  auto fill = [&](size_t begin, size_t end, double t0, double t1) {
    if (begin >= end) return;
    double step = std::max(0.0, t1 - t0) / double(end - begin);
    for (size_t k = begin; k < end; ++k) {
      out.words[k].start = t0 + step * double(k - begin);
      out.words[k].end = t0 + step * double(k - begin + 1);
    }
  };
  for (size_t i = 0; i < n; ++i) {
    if (match[i] < 0) continue;
    const Word& w = h[size_t(match[i])];
    fill(gapStart, i, from, w.start);
    out.words[i].start = w.start;
    out.words[i].end = w.end;
    out.words[i].probability = w.probability;
    from = w.end;
    gapStart = i + 1;
  }
  fill(gapStart, n, from, std::max(from, h.back().end));
  for (size_t l = 0; l < lineStarts.size(); ++l) {
    size_t first = lineStarts[l], last = l + 1 < lineStarts.size() ? lineStarts[l + 1] : n;
    std::string text;
    for (size_t k = first; k < last; ++k) text += (text.empty() ? "" : " ") + out.words[k].text;
    out.segments.push_back({text, out.words[first].start, out.words[last - 1].end, int(first), int(last - first)});
  }
  return out;
}

}  // namespace rv::speech
