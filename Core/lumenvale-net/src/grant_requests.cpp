#include "lumenvale-net/src/grant_requests.h"

#include "lumenvale-base/src/json_record.h"
#include "lumenvale-net/src/grant_access.h"
#include "lumenvale-net/src/grant_book.h"
#include "lumenvale-net/src/grant_parcels.h"
#include "lumenvale-net/src/grants_file.h"
#include "lumenvale-net/src/status_json.h"

namespace lumenvale::net {

namespace json = base::json;

namespace {

struct Invitation {
    Subject subject;
    Targets targets;
    Permissions permissions;
    std::vector<std::string> ports;
    Role role = Role::member;
    std::optional<GrantTime> expires;
};

struct Request {
    std::string op;
    std::optional<BookState> state;
    Key me{};
    GrantTime now = 0;
    std::optional<NetworkId> network;
    std::optional<std::vector<Key>> owners;
    std::optional<std::string> text;
    std::optional<Invitation> invitation;
    std::optional<GrantId> grant;
    std::optional<Key> device;
    std::optional<GrantTime> until;
};

ReadResult<std::vector<std::string>> read_ports(json::Reader& reader) {
    return json::list_of(&json::read_string)(reader);
}

const json::Record<Invitation> invitation_record{
    "Invitation",
    {
        json::member("subject", &Invitation::subject, &read_subject),
        json::member("targets", &Invitation::targets, &read_targets),
        json::member("permissions", &Invitation::permissions, &read_permissions),
        json::member("ports", &Invitation::ports, &read_ports).or_default(),
        json::member("role", &Invitation::role, &read_role),
        json::member("expires", &Invitation::expires, json::optional_of(&json::read_u64)),
    },
    {json::UnknownMembers::refuse, json::ArrayForm::accepted, {}}};

// "state" may be left out but is never null.
ReadResult<std::optional<BookState>> read_state(json::Reader& reader) {
    auto state = parse_book_state(reader);
    if (!state) return std::unexpected(std::move(state.error()));
    return std::optional<BookState>(std::move(*state));
}

ReadResult<std::optional<Invitation>> read_invitation(json::Reader& reader) {
    return json::optional_of(std::cref(invitation_record))(reader);
}

const json::Record<Request> request_record{
    "Request",
    {
        json::member("op", &Request::op),
        json::member("state", &Request::state, &read_state),
        json::member("me", &Request::me, &read_hex_key),
        json::member("now", &Request::now, &json::read_u64),
        json::member("network", &Request::network, &read_optional_id),
        json::member("owners", &Request::owners, &read_optional_key_list),
        json::member("text", &Request::text, &read_optional_string),
        json::member("invitation", &Request::invitation, &read_invitation),
        json::member("grant", &Request::grant, &read_optional_id),
        json::member("device", &Request::device, &read_optional_key),
        json::member("until", &Request::until, &read_optional_integer),
    },
    {json::UnknownMembers::refuse, json::ArrayForm::accepted, {}}};

struct Outcome {
    std::optional<RefusalCode> refusal;
    std::optional<std::string_view> offered;
    std::optional<std::string> text;
    std::optional<ParcelEntry> read;

    static Outcome refused(RefusalCode code) { return {code, {}, {}, {}}; }
};

Outcome run(GrantBook& book, const Request& request, const std::optional<SigningKey>& signing,
            const std::optional<ParcelEntry>& read, base::Random& random) {
    const std::string& op = request.op;
    const GrantTime now = request.now;
    if (op == "open") return {};
    if (op == "read") {
        if (!read) return Outcome::refused(RefusalCode::malformed);
        Outcome out;
        out.read = read;
        return out;
    }
    if (op == "join") {
        if (!request.network) return Outcome::refused(RefusalCode::malformed);
        if (book.state.network && *book.state.network != *request.network)
            return Outcome::refused(RefusalCode::other_network);
        if (!book.state.network) {
            book.state.network = request.network;
            refresh_book(book, now);
        }
        return {};
    }
    if (op == "found") {
        if (!book.state.network) {
            NetworkId network;
            random.fill(network);
            book.state.network = network;
            book.state.owners = {request.me};
            refresh_book(book, now);
        }
        return {};
    }
    if (op == "offer") {
        if (!request.text) return Outcome::refused(RefusalCode::malformed);
        const OfferOutcome outcome = offer_token(book, *request.text, now);
        if (outcome.kind == OfferOutcome::Kind::refused) return Outcome::refused(outcome.refusal);
        Outcome out;
        out.offered = offer_outcome_text(outcome.kind);
        return out;
    }
    if (op == "issue") {
        if (!signing || !request.invitation) return Outcome::refused(RefusalCode::malformed);
        if (!book.state.network) return Outcome::refused(RefusalCode::other_network);
        const Invitation& invitation = *request.invitation;
        GrantFields fields;
        fields.subject = invitation.subject;
        fields.targets = invitation.targets;
        fields.permissions = invitation.permissions;
        fields.ports = invitation.ports;
        fields.role = invitation.role;
        fields.issued = now;
        fields.expires = invitation.expires;
        fields.issuer = request.me;
        auto token = issue_grant(book, *signing, fields, *book.state.network, random);
        if (!token) return Outcome::refused(token.error());
        Outcome out;
        out.text = std::move(*token);
        return out;
    }
    if (op == "switch") {
        if (!request.network) return Outcome::refused(RefusalCode::malformed);
        switch_book_network(book, *request.network, now);
        return {};
    }
    if (op == "owners") {
        if (!request.owners) return Outcome::refused(RefusalCode::malformed);
        set_book_owners(book, *request.owners, now);
        return {};
    }
    if (op == "delivered") {
        if (!request.text) return Outcome::refused(RefusalCode::malformed);
        std::erase(book.state.outbox, *request.text);
        return {};
    }
    if (op == "removeGrant" || op == "removeDevice") {
        if (!signing) return Outcome::refused(RefusalCode::malformed);
        if (!book.state.network) return Outcome::refused(RefusalCode::other_network);
        RemovalFields fields;
        if (op == "removeGrant") {
            fields.grant = request.grant;
        } else {
            fields.subject = request.device;
        }
        fields.issued = now;
        fields.until = request.until;
        fields.issuer = request.me;
        auto token = issue_removal(book, *signing, fields, *book.state.network);
        if (!token) return Outcome::refused(token.error());
        Outcome out;
        out.text = std::move(*token);
        return out;
    }
    return Outcome::refused(RefusalCode::malformed);
}

std::string write_answer(const GrantBook& book, const Outcome& outcome) {
    std::string out = "{";
    ObjectWriter w{out};
    write_json_field_bool(w, "ok", !outcome.refusal);
    if (outcome.refusal) {
        write_json_field_string(w, "refusal", refusal_name(*outcome.refusal));
        write_json_field_string(w, "message", refusal_message(*outcome.refusal));
    }
    if (outcome.offered) write_json_field_string(w, "offered", *outcome.offered);
    if (outcome.text) write_json_field_string(w, "text", *outcome.text);
    w.key("state");
    write_book_state(clone_book_state(book), out);
    w.key("access");
    out.push_back('[');
    const auto access = collect_access(book.valid_grants);
    for (std::size_t i = 0; i < access.size(); ++i) {
        if (i) out.push_back(',');
        write_access_entry(access[i], out);
    }
    out.push_back(']');
    write_json_field_owners(w, book.effective_owners);
    w.key("parcels");
    out.push_back('[');
    const auto parcels = list_parcels(book.state);
    for (std::size_t i = 0; i < parcels.size(); ++i) {
        if (i) out.push_back(',');
        write_parcel_entry(parcels[i], out);
    }
    out.push_back(']');
    if (outcome.read) {
        w.key("read");
        write_parcel_entry(*outcome.read, out);
    }
    out.push_back('}');
    return out;
}

}  // namespace

std::string grant_book_request(std::string_view text,
                               const std::optional<base::Secret<32>>& signing_seed,
                               base::Random& random) {
    auto request = request_record.read_text(text);
    if (!request) return std::string(malformed_request_answer);

    std::optional<ParcelEntry> read;
    if (request->op == "read" && request->text) read = describe_token(*request->text);

    GrantBook book = open_book(request->state.value_or(BookState{}), request->me, request->now);
    std::optional<SigningKey> signing;
    if (signing_seed) signing = SigningKey::from_seed(signing_seed->copy());

    const Outcome outcome = run(book, *request, signing, read, random);
    try {
        return write_answer(book, outcome);
    } catch (const std::exception&) {
        return std::string(unwritable_answer);
    }
}

}  // namespace lumenvale::net
