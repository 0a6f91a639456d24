#pragma once

// JSON forms of the small mail records kept inside stored texts: Address {name, email},
// AttachmentMeta (six members), FlagsPatch (seven optional booleans), SmtpEnvelope
// {request_delivery_receipt (false when missing), from, to}. All lenient; each also reads as the
// array of its members.

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/identity_codecs.hpp"
#include "quillmere/contracts/model/mail_records.hpp"

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::Address> {
    using T = quillmere::contracts::model::Address;
    static constexpr auto record = json::record<T>("Address", json::member("name", &T::name),
                                                   json::member("email", &T::email));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::AttachmentMeta> {
    using T = quillmere::contracts::model::AttachmentMeta;
    static constexpr auto record = json::record<T>(
        "AttachmentMeta", json::member("part_id", &T::part_id),
        json::member("filename", &T::filename), json::member("mime_type", &T::mime_type),
        json::member("size", &T::size), json::member("content_id", &T::content_id),
        json::member("blob_ref", &T::blob_ref));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::FlagsPatch> {
    using T = quillmere::contracts::model::FlagsPatch;
    static constexpr auto record = json::record<T>(
        "FlagsPatch", json::member("seen", &T::seen), json::member("flagged", &T::flagged),
        json::member("answered", &T::answered), json::member("forwarded", &T::forwarded),
        json::member("draft", &T::draft), json::member("deleted", &T::deleted),
        json::member("junk", &T::junk));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::SmtpEnvelope> {
    using T = quillmere::contracts::model::SmtpEnvelope;
    static constexpr auto record = json::record<T>(
        "SmtpEnvelope",
        json::member("request_delivery_receipt", &T::request_delivery_receipt, json::kDefaulted),
        json::member("from", &T::from), json::member("to", &T::to));
};
