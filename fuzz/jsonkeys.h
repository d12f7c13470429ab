#pragma once

// Qt 5.15's JSON reader leaks the earlier value when an object names a
// member twice and that value is an object or an array (a Qt fault, seen
// with nothing of ours in between). Targets that read JSON leave such inputs
// out, so what leak detection reports is ours.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

#include <set>
#include <vector>

namespace fuzzjson {

// True when some object in the JSON text names a member twice. Names are
// compared as the reader would decode them.
inline bool hasDuplicateNames(const QByteArray &json)
{
    struct Level
    {
        bool object;
        bool expectName;
        std::set<QString> names;
    };
    std::vector<Level> stack;
    const int n = json.size();
    for (int i = 0; i < n; ++i) {
        const char c = json.at(i);
        if (c == '"') {
            const int start = i;
            for (++i; i < n && json.at(i) != '"'; ++i)
                if (json.at(i) == '\\')
                    ++i;
            if (stack.empty() || !stack.back().object || !stack.back().expectName)
                continue;
            // A one-string array names nothing twice: decoding it is safe.
            const QByteArray quoted = json.mid(start, i - start + 1);
            const QJsonDocument name = QJsonDocument::fromJson("[" + quoted + "]");
            const QString decoded =
                name.isArray() ? name.array().at(0).toString() : QString::fromLatin1(quoted);
            if (!stack.back().names.insert(decoded).second)
                return true;
            stack.back().expectName = false;
        } else if (c == '{') {
            stack.push_back({true, true, {}});
        } else if (c == '[') {
            stack.push_back({false, false, {}});
        } else if (c == '}' || c == ']') {
            if (!stack.empty())
                stack.pop_back();
        } else if (c == ',' && !stack.empty() && stack.back().object) {
            stack.back().expectName = true;
        }
    }
    return false;
}

} // namespace fuzzjson
