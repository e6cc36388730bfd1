// Names of attributes, globals and keywords: string literals only, checked
// when compiled.
#pragma once

#include <cstddef>

namespace tavok::glue {

// A name as a string literal. The interned names are cached by the text's
// address, which stands for one text only where the text is a literal (or a
// constexpr array): a name built at run time, in a buffer used again for
// another name, would get the first name's entry back. Such a name does not
// compile: the constructor reads the text when compiling, which only a text
// fixed at compile time allows. Costs nothing at run time.
class Name {
  public:
    template <std::size_t N>
    consteval Name(const char (&text)[N]) : text_(text) {  // NOLINT: literals convert
        for (std::size_t i = 0; i + 1 < N; ++i)
            if (text[i] == '\0')
                throw "a name holds no NUL";
        if (text[N - 1] != '\0')
            throw "a name is a NUL-terminated literal";
    }
    constexpr const char *c_str() const noexcept { return text_; }

  private:
    const char *text_;
};

}  // namespace tavok::glue
