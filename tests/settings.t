# The settings' one rule (a number: on unless zero, anything else refused)
# and the mode the user's overrides choose, as the host decodes them and as
# MOX decodes them in Perl where no host runs: a packed program reports the
# host's answers, this test asks the Perl copies, and they must agree.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib", "$FindBin::Bin/../lib";
use TestKit qw(source_dir scratch_dir spit run);
use MOX::Program;
use MOX::Payload;

my $dir = scratch_dir();
my @values = ('', '0', '00', '1', '01', '12345', '1    ', '0  ', '   ', 'yes', ' 1', '-1', "1\n", 'on', '0x1', "\xe9");
spit("$dir/ask.pl", <<'EOF');
if ($ARGV[0] eq 'values') {
    for my $value (split /\t/, $ENV{SETTING_VALUES}, -1) {
        my $answer = eval { Internals::MOX::SETTING($value, 'MOX_X') ? 'on' : 'off' } // "refused: $@";
        print "$answer\0";
    }
    print "unset: ", Internals::MOX::SETTING(undef, 'MOX_X') ? 'on' : 'off', "\0";
} else {
    print join("\t", 'mode', map { MOX::protocol($_) // '-' } qw(MOX_TEMP MOX_CLEAN MOX_DEBUG)), "\n";
}
EOF
my $r = run([source_dir() . '/tools/mox-pack', '-o', "$dir/ask", "$dir/ask.pl"]);
is $r->{status}, 0, 'packed' or diag $r->{err};

subtest 'a setting is on, off or refused alike' => sub {
    my $r = run(["$dir/ask", 'values'], env => { TMPDIR => $dir, SETTING_VALUES => join "\t", @values });
    is $r->{status}, 0, 'the packed program asked its host' or diag $r->{err};
    my @host = split /\0/, $r->{out};
    my @perl = map { my $v = $_; eval { MOX::on($v, 'MOX_X') ? 'on' : 'off' } // "refused: $@" } @values;
    push @perl, 'unset: ' . (MOX::on(undef, 'MOX_X') ? 'on' : 'off');
    is_deeply \@host, \@perl, 'the host and MOX answer the same';
    is_deeply [@perl[0 .. 8]], [qw(off off off on on on on off off)], 'numbers: on unless zero, padding ignored';
    is $perl[9], qq{refused: MOX_X is "yes", which is not a setting: use 1 (on) or 0 (off)\n},
        'an unknown value is refused, naming the variable';
};

# MOX_GLOBAL_TEMP | MOX_GLOBAL_CLEAN | MOX_GLOBAL_DEBUG ("-": unset) and the
# mode they choose; "refused" where a value is unknown.
my $preset = "$dir/own";
my @cases = (
    ['-|-|-', 'cache'],
    ["$preset|-|-", 'preset'],
    ["$preset|1|-", 'preset'],
    ["$preset|yes|-", 'preset'],    # not consulted
    ['|1|-', 'clean'],              # the build's own settings: an empty directory is none
    ['0|1|-', 'clean'],
    ['-|1|-', 'clean'],
    ['-|0|-', 'cache'],
    ['-|00|-', 'cache'],
    ['-|01|-', 'clean'],
    ['-||-', 'cache'],
    ['-|yes|-', 'refused'],
    ['-|-|2', 'cache'],
    ['-|-|on', 'refused'],
);
my $slot = MOX::Payload::slot_value('__ENV_MOX_CLEAN__               ', 'CLEAN');
for my $case (@cases) {
    my ($settings, $mode) = @$case;
    my %global;
    @global{qw(MOX_GLOBAL_TEMP MOX_GLOBAL_CLEAN MOX_GLOBAL_DEBUG)} = map { $_ eq '-' ? undef : $_ } split /\|/, $settings, -1;
    my $tmp = scratch_dir();
    my $r = run(["$dir/ask", 'mode'], env => { TMPDIR => $tmp, %global });
    my ($host_mode, $host_clean, $host_debug);
    if ($r->{status} == 0) {
        my ($temp, $clean, $debug) = map { $_ eq '-' ? undef : $_ } $r->{out} =~ /^mode\t(.*)\t(.*)\t(.*)$/m;
        $host_mode = !defined $temp ? 'none'
            : $temp eq $preset ? 'preset' : $temp =~ m{/temp-\d+\z} ? 'clean' : $temp =~ m{/cache-[0-9a-f]{40}\z} ? 'cache' : $temp;
        ($host_clean, $host_debug) = ($clean, $debug);
    } else {
        ($host_mode) = $r->{err} =~ /: (MOX_GLOBAL_\w+ is .*, which is not a setting: use 1 \(on\) or 0 \(off\)) - aborting\.$/m;
    }
    local @ENV{ keys %global } = values %global;
    defined $global{$_} or delete $ENV{$_} for keys %global;
    my ($perl_mode, undef, $perl_clean, $perl_debug) = eval { MOX::decode_settings($slot) };
    $perl_mode = $@ =~ s/\n\z//r if $@;
    is $host_mode, $perl_mode, "$settings: the host and MOX choose the same" or diag $r->{err};
    is $perl_mode =~ /not a setting/ ? 'refused' : $perl_mode, $mode, "$settings: $mode";
    next unless $r->{status} == 0;
    is $host_clean, $mode eq 'clean' ? 1 : $perl_clean, "$settings: MOX_CLEAN";
    is $host_debug, $perl_debug, "$settings: MOX_DEBUG";
    is_deeply [glob "$tmp/*"], [], "$settings: a clean run leaves nothing behind" if $mode eq 'clean';
    like $r->{err}, qr/^running in \Q$mode\E mode$/m, "$settings: the launcher says so" if defined $global{MOX_GLOBAL_DEBUG};
}

done_testing;
