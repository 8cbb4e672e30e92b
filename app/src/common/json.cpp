/*
 * Wraps nlohmann's ordered JSON for input from outside. Parsing reports errors as text instead of
 * throwing and stops at deep nesting. Lookups accept a camelCase key or its snake_case twin, and
 * the helpers convert between UTF-8 strings, QString and compact bytes.
 */
#include "json.h"

#include <stdexcept>

namespace brenvo {

namespace {
struct TooDeep : std::runtime_error {
    using std::runtime_error::runtime_error;
};
} // namespace

JsonParseResult parseJson(std::string_view text, int maxDepth)
{
    JsonParseResult result;
    // nlohmann calls this for each parse event with the current depth. Throwing from it aborts the
    // parse, so input nested beyond maxDepth never becomes a value.
    const auto limit = [maxDepth](int depth, Json::parse_event_t event, Json &) {
        if (depth > maxDepth && (event == Json::parse_event_t::object_start
                                 || event == Json::parse_event_t::array_start))
            throw TooDeep("JSON nested too deeply");
        return true;
    };
    try {
        result.value = Json::parse(text.begin(), text.end(), limit);
    } catch (const TooDeep &error) {
        result.error = QString::fromUtf8(error.what());
    } catch (const Json::exception &error) {
        result.error = QString::fromUtf8(error.what());
    }
    return result;
}

std::optional<QString> jsonText(const Json *value)
{
    if (!value || value->is_null())
        return std::nullopt;
    if (value->is_string())
        return toQString(value->get_ref<const std::string &>());
    // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing while dumping.
    return toQString(value->dump(-1, ' ', false, Json::error_handler_t::replace));
}

const Json *lookup(const Json &object, std::string_view camelKey, std::string_view snakeKey)
{
    if (!object.is_object())
        return nullptr;
    // The camelCase key is tried first. A key holding null counts as absent, so {"a":null,"a_b":1}
    // with keys a and a_b yields 1. An empty key, such as the default snakeKey, is skipped.
    for (const std::string_view key : {camelKey, snakeKey}) {
        if (key.empty())
            continue;
        const auto it = object.find(std::string(key));
        if (it != object.end() && !it->is_null())
            return &*it;
    }
    return nullptr;
}

Json echo(const Json &object, std::string_view camelKey, std::string_view snakeKey)
{
    const Json *value = lookup(object, camelKey, snakeKey);
    return value ? *value : Json(nullptr);
}

QString toQString(const std::string &utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

std::string toStd(const QString &text)
{
    return text.toStdString();
}

QByteArray dumpCompact(const Json &value)
{
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

} // namespace brenvo
