#include "lumenvale-net/src/grants_file.h"

#include "lumenvale-base/src/json_record.h"

namespace lumenvale::net {

namespace json = base::json;

namespace {

ReadResult<std::vector<std::string>> read_token_list(json::Reader& reader) {
    return json::list_of(&json::read_string)(reader);
}

ReadResult<std::vector<Key>> read_owner_list(json::Reader& reader) {
    return json::list_of(&read_hex_key)(reader);
}

// Members it does not know are skipped: an older reader accepts a newer state.
const json::Record<BookState>& book_state_record() {
    static const json::Record<BookState> record{
        "BookState",
        {
            json::member("network", &BookState::network, &read_optional_id),
            json::member("owners", &BookState::owners, &read_owner_list).or_default(),
            json::member("grants", &BookState::grants, &read_token_list).or_default(),
            json::member("removals", &BookState::removals, &read_token_list).or_default(),
            json::member("outbox", &BookState::outbox, &read_token_list).or_default(),
            json::member("carried", &BookState::carried, &read_token_list).or_default(),
        },
        {json::UnknownMembers::skip}};
    return record;
}

const json::Record<GrantsFile>& grants_file_record() {
    static const json::Record<GrantsFile> record{
        "GrantsFile",
        {
            json::member("me", &GrantsFile::me, &read_hex_key),
            json::member("state", &GrantsFile::state, &parse_book_state).or_default(),
        },
        {json::UnknownMembers::refuse}};
    return record;
}

void append_text_list(const std::vector<std::string>& list, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        json::write_to(json::Value(list[i]), out);
    }
    out += ']';
}

}  // namespace

ReadResult<BookState> parse_book_state(json::Reader& reader) {
    return book_state_record()(reader);
}

ReadResult<GrantsFile> parse_grants_file(std::string_view text) {
    return grants_file_record().read_text(text);
}

void write_book_state(const BookState& state, std::string& out) {
    out += "{\"network\":";
    if (state.network) {
        append_hex_string(*state.network, out);
    } else {
        out += "null";
    }
    out += ",\"owners\":[";
    for (std::size_t i = 0; i < state.owners.size(); ++i) {
        if (i > 0) out += ',';
        append_hex_string(state.owners[i], out);
    }
    out += "],\"grants\":";
    append_text_list(state.grants, out);
    out += ",\"removals\":";
    append_text_list(state.removals, out);
    out += ",\"outbox\":";
    append_text_list(state.outbox, out);
    out += ",\"carried\":";
    append_text_list(state.carried, out);
    out += '}';
}

void write_grants_file(const GrantsFile& file, std::string& out) {
    out += "{\"me\":";
    append_hex_string(file.me, out);
    out += ",\"state\":";
    write_book_state(file.state, out);
    out += '}';
}

}  // namespace lumenvale::net
