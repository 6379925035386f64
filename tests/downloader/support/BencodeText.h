// Bencoding of a decoded value, dictionaries in key order: what a test compares a decode with,
// and what a fuzz target decodes again. The product writes only integers and strings itself.
#pragma once

#include "downloader/BencodeInternal.h"

#include <string>

namespace Velmoran::Testing
{

// Empty for a value of kind 0.
inline std::string WriteBencode(const Velmoran::Downloader::BencodeValue& value)
{
    using Velmoran::Downloader::BencodeValue;
    switch (value.Kind())
    {
    case BencodeValue::k_integer:
        return Velmoran::Downloader::EncodeInteger(value.Integer());
    case BencodeValue::k_string:
        return Velmoran::Downloader::EncodeString(value.String());
    case BencodeValue::k_list:
    {
        std::string text = "l";
        for (const auto& element : *value.GetList())
            text += WriteBencode(element);
        return text + "e";
    }
    case BencodeValue::k_dictionary:
    {
        std::string text = "d";
        for (const auto& [key, member] : *value.GetDictionary())
            text += Velmoran::Downloader::EncodeString(key) + WriteBencode(member);
        return text + "e";
    }
    default:
        return "";
    }
}

} // namespace Velmoran::Testing
