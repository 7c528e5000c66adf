# Patch slots: the value a slot's text sets (padding included: the settings'
# decoder takes it), as the host reads it and as MOX::Payload does where no
# host runs (the bootstrap's clean and eager slots), for a table of slot
# texts; and the slots packing fills are the ones the reader takes.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../lib";
use TestKit qw(build_dir source_dir scratch_dir spit run);
use MOX::Payload;

my $dir = scratch_dir();
my $pad = sub { my ($text) = @_; $text . ' ' x (32 - length $text) };
# [slot text, key, value it sets]
my @cases = (
    [$pad->('__ENV_MOX_CLEAN__'), 'CLEAN', undef],
    [$pad->('__ENV_MOX_CLEAN__MOX_CLEAN=1'), 'CLEAN', '1    '],
    [$pad->('__ENV_MOX_CLEAN__MOX_CLEAN=0'), 'CLEAN', '0    '],
    [$pad->('__ENV_MOX_CLEAN__MOX_CLEAN=00'), 'CLEAN', '00   '],
    ['__ENV_MOX_CLEAN__MOX_CLEAN=12345', 'CLEAN', '12345'],
    ['__ENV_MOX_CLEAN__MOX_CLEAN=12345 and the text behind the slot', 'CLEAN', '12345'],
    ['__ENV_MOX_CLEAN__MOX_CLEAN=1', 'CLEAN', '1'],
    [$pad->('__ENV_MOX_CLEAN__MOX_CLEAN='), 'CLEAN', '     '],
    [$pad->('__ENV_MOX_CLEAN__MOX_CLEAN=a b'), 'CLEAN', 'a b  '],
    [$pad->('__ENV_MOX_EAGER__MOX_EAGER=1'), 'EAGER', '1    '],
    [$pad->('__ENV_MOX_EAGER__MOX_EAGER=1'), 'CLEAN', undef],
    [$pad->('__ENV_MOX_CLEAN__MOX_EAGER=1'), 'CLEAN', undef],
    [$pad->('__ENV_MOX_CLEAN__MOX_CLEANX1'), 'CLEAN', undef],
    [$pad->('__ENV_MOX_CLEAN_MOX_CLEAN=1'), 'CLEAN', undef],
    [$pad->('xx__ENV_MOX_CLEAN__MOX_CLEAN=1'), 'CLEAN', undef],
);

spit("$dir/ask.pl", 'for (split /\n/, $ENV{SLOT_CASES}) { my ($slot, $key) = split /\t/;'
    . ' my $v = Internals::MOX::SLOT_VALUE($slot, $key); print defined $v ? "[$v]" : "none", "\n" }');
my $r = run([build_dir() . '/mox', "$dir/ask.pl"],
            env => { SLOT_CASES => join("\n", map { "$_->[0]\t$_->[1]" } @cases) });
is $r->{status}, 0, 'the host answers' or diag $r->{err};
my @host = split /\n/, $r->{out};
for my $i (0 .. $#cases) {
    my ($slot, $key, $value) = @{ $cases[$i] };
    my $shown = defined $value ? "[$value]" : 'none';
    is $host[$i], $shown, "\"$slot\" for $key: the host's";
    my $perl = MOX::Payload::slot_value($slot, $key);
    is defined $perl ? "[$perl]" : 'none', $shown, "\"$slot\" for $key: the same in Perl";
}

subtest 'a slot packing fills is read back, and one that does not fit is refused' => sub {
    my $filled = MOX::Payload::filled_slot('clean', 7, 32);
    is $filled, $pad->('__ENV_MOX_CLEAN__MOX_CLEAN=7'), 'filled to its length';
    is MOX::Payload::slot_value($filled, 'clean'), '7    ', 'read back, with its padding';
    is MOX::Payload::filled_slot('clean', 123456, 32), undef, 'six characters do not fit';
};

done_testing;
