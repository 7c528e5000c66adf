// The program hand-over: the parser reads the program's text in place of
// the bootstrap's last line, through a source filter, or, where the text is
// the rest of the source, as the script file it reads.
#include "host.h"

#include <XSUB.h>
#include <perliol.h>

#include <cstring>

#include "platform.h"

namespace {

// The program text that takes the place of the bootstrap's "__END__" line,
// and how much of it the parser has read: the filter's own state. It is
// handed out a line at a time, as a source file is read (here-documents are
// read on from the next line). The handed-over program's text ends the
// source, as a script's end ends perl's.
struct hand_over_state {
    SV *text;
    STRLEN at;
    bool replace_rest;  // the source's lines not yet read are dropped
};

hand_over_state *state_of(pTHX_ int idx) { return INT2PTR(hand_over_state *, SvIV(FILTER_DATA(idx))); }

bool is_end_line(const char *line, STRLEN len) {
    static const char token[] = "__END__";
    const STRLEN n = sizeof token - 1;
    if (len < n || memcmp(line, token, n) != 0) return false;
    line += n;
    len -= n;
    if (len && *line == '\r') ++line, --len;
    return len == 0 || (len == 1 && *line == '\n');
}

// Appends the next line of the program text (at most maxlen bytes when
// the parser asks for a block).
void give_next_line(pTHX_ hand_over_state &state, SV *buf_sv, int maxlen) {
    const char *text = SvPVX(state.text) + state.at;
    const STRLEN left = SvCUR(state.text) - state.at;
    const char *nl = static_cast<const char *>(memchr(text, '\n', left));
    STRLEN n = nl ? STRLEN(nl - text) + 1 : left;
    if (maxlen > 0 && n > STRLEN(maxlen)) n = STRLEN(maxlen);
    sv_catpvn(buf_sv, text, n);
    state.at += n;
}

// Reads the rest of the source from the filters behind this one, unused.
// The bootstrap's own text (an -e program) is dropped at once: its reader
// then ends it.
void drop_rest_of_source(pTHX_ int idx) {
    if (PL_e_script && PL_parser->rsfp_filters && idx + 1 == AvFILLp(PL_parser->rsfp_filters)) {
        sv_setpvs(PL_e_script, "");
        return;
    }
    SV *unused = newSV(0);
    sv_setpvs(unused, "");
    while (FILTER_READ(idx + 1, unused, 0) > 0) SvCUR_set(unused, 0);
    SvREFCNT_dec(unused);
}

// A buffering layer over the program's text file that tells where the
// text ends: where the parser asks for a line past it, as it asks the
// filter.
IV text_end_fill(pTHX_ PerlIO *f) {
    static bool ended = false;
    const IV status = PerlIOBuf_fill(aTHX_ f);
    if (status != 0 && PerlIO_eof(f) && !ended) {
        ended = true;
        program_text_ends(aTHX);
    }
    return status;
}

PerlIO_funcs *text_end_layer() {
    static PerlIO_funcs layer = [] {
        PerlIO_funcs funcs = PerlIO_perlio;
        funcs.name = "mox_program_text";
        funcs.Fill = text_end_fill;
        return funcs;
    }();
    return &layer;
}

// The text, which ends the source, becomes the script file the parser
// reads, as perl reads a program's file (a line at a time, without a
// filter): a file in memory takes the place of the script handle (the null
// device), on its descriptor, and the source's filters go (this one too).
// False where the system has no such file, or for a text whose last line
// has no line end (its end would show before that line is compiled).
bool read_as_file(pTHX_ hand_over_state &state) {
    const STRLEN length = SvCUR(state.text);
    if (length == 0 || SvPVX(state.text)[length - 1] != '\n') return false;
    int fd = plat::memory_file(SvPVX(state.text), length);
    if (fd < 0) return false;
    if (PL_parser->rsfp) PerlIO_close(PL_parser->rsfp);
    PL_parser->rsfp = PerlIO_fdopen(plat::move_descriptor_above(fd, 0), "r");
    if (!PL_parser->rsfp || !PerlIO_push(aTHX_ PL_parser->rsfp, text_end_layer(), "r", nullptr))
        croak("cannot read the program's text: %s", strerror(errno));
    sv_2mortal(reinterpret_cast<SV *>(PL_parser->rsfp_filters));  // the filter being called is among them
    PL_parser->rsfp_filters = nullptr;
    SvREFCNT_dec(state.text);
    state.text = nullptr;
    return true;
}

I32 hand_over_filter(pTHX_ int idx, SV *buf_sv, int maxlen) {
    hand_over_state &state = *state_of(aTHX_ idx);
    if (state.replace_rest) {
        if (state.at == 0) drop_rest_of_source(aTHX_ idx);
        if (!state.text || state.at >= SvCUR(state.text)) return 0;
        give_next_line(aTHX_ state, buf_sv, maxlen);
        return 1;
    }
    if (!state.text) return 0;  // read to its end
    if (state.at > 0) {
        if (state.at < SvCUR(state.text)) {
            give_next_line(aTHX_ state, buf_sv, maxlen);
            return 1;
        }
        SvREFCNT_dec(state.text);
        state.text = nullptr;
        program_text_ends(aTHX);
        return 0;
    }
    const STRLEN before = SvCUR(buf_sv);
    I32 status = FILTER_READ(idx + 1, buf_sv, maxlen);
    if (status > 0 && state.at == 0 && is_end_line(SvPVX(buf_sv) + before, SvCUR(buf_sv) - before)) {
        SvCUR_set(buf_sv, before);
        // Read as a file only where no filter added after this one reads it.
        if (idx == 0 && maxlen == 0 && read_as_file(aTHX_ state))
            return sv_gets(buf_sv, PL_parser->rsfp, I32(before)) ? 1 : 0;
        give_next_line(aTHX_ state, buf_sv, maxlen);
    }
    return status;
}

}  // namespace

void hand_over_source(pTHX_ SV *text, bool replace_rest) {
    // Lives as long as the process: the filter may be asked until the end.
    hand_over_state *state = new hand_over_state{newSVsv(text), 0, replace_rest};
    filter_add(hand_over_filter, newSViv(PTR2IV(state)));
}

// HAND_OVER(text): the parser reads text in place of the next "__END__"
// line of the source being compiled (the bootstrap's last line).
extern "C" XS(XS_Internals_MOX_HAND_OVER) {
    dXSARGS;
    if (items != 1) croak_xs_usage(cv, "text");
    hand_over_source(aTHX_ ST(0), false);
    XSRETURN_EMPTY;
}
