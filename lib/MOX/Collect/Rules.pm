package MOX::Collect::Rules;
# The table of known run-time loads: rules read from a data file, asked
# what to collect for a module or a source text.
use strict;
use warnings;

# The rules of a file: [{trigger, what, actions => [[kind, args...]], line}].
sub load {
    my ($class, $file) = @_;
    open my $in, '<', $file or die "Cannot read the rules $file: $!\n";
    my @rules;
    while (my $line = <$in>) {
        next if $line =~ /^\s*(?:#|$)/;
        chomp $line;
        my ($trigger, $what, $actions);
        my $outside;
        if ($line =~ m{^source\s+/(.+)/([a-z]*)(?:\s+outside\s+(\S+))?\s+:\s+(.+)$}) {
            ($trigger, $what, $outside, $actions) = ('source', ($2 ? qr/(?$2)$1/ : qr/$1/), $3, $4);
        } elsif ($line =~ /^module\s+(\S+)\s+:\s+(.+)$/) {
            ($trigger, $what, $actions) = ('module', $1, $2);
        } elsif ($line =~ /^always\s+:\s+(.+)$/) {
            ($trigger, $actions) = ('always', $1);
        } else {
            die "$file line $.: not a rule: $line\n";
        }
        my @actions = map { [split ' '] } split /\s*;\s*/, $actions;
        for (@actions) {
            die "$file line $.: unknown action $_->[0]\n" unless $_->[0] =~ /^(?:modules|tree|family|data|ignore)\z/;
        }
        push @rules, { trigger => $trigger, what => $what, outside => $outside, actions => \@actions, line => $. };
    }
    return bless \@rules, $class;
}

# The namespaces that "tree" and "family" actions leave out ("!NAMESPACE"):
# other rules bring them on a sign of use.
sub conditional_namespaces {
    my ($self) = @_;
    return map { substr($_, 1) } grep { /\A!/ } map { @$_[1 .. $#$_] } grep { $_->[0] =~ /\A(?:tree|family)\z/ }
        map { @{ $_->{actions} } } @$self;
}

sub always { my ($self) = @_; map { @{ $_->{actions} } } grep { $_->{trigger} eq 'always' } @$self }

# The actions of the rules for a module, "ignore" among them.
sub module_actions {
    my ($self, $module) = @_;
    return map { @{ $_->{actions} } } grep { $_->{trigger} eq 'module' && $_->{what} eq $module } @$self;
}

sub for_module {
    my ($self, $module) = @_;
    return grep { $_->[0] ne 'ignore' } $self->module_actions($module);
}

# The modules that a module names only in code no program runs.
sub ignored_by {
    my ($self, $module) = @_;
    return map { @$_[1 .. $#$_] } grep { $_->[0] eq 'ignore' } $self->module_actions($module);
}

# The actions of every source rule that matches the code of the file of
# that name, with $1, $2 ... replaced by each match's groups. A rule
# "outside NAMESPACE" ignores the files of that namespace.
sub for_source {
    my ($self, $code, $name) = @_;
    my @found;
    for my $rule (grep { $_->{trigger} eq 'source' && !below($name, $_->{outside}) } @$self) {
        pos($code) = undef;    # each rule searches the whole text
        while ($code =~ /$rule->{what}/g) {
            my @groups = map { substr($code, $-[$_], $+[$_] - $-[$_]) } grep { defined $-[$_] } 1 .. $#-;
            for my $action (@{ $rule->{actions} }) {
                my ($kind, @args) = @$action;
                s/\$(\d)/defined $groups[$1 - 1] ? $groups[$1 - 1] : ''/ge for @args;
                push @found, [$kind, @args];
            }
            last unless @groups;    # without groups one match says it all
        }
    }
    return @found;
}

sub below {
    my ($name, $namespace) = @_;
    return 0 unless defined $namespace && defined $name;
    (my $dir = $namespace) =~ s{::}{/}g;
    return $name eq "$dir.pm" || index($name, "$dir/") == 0;
}

1;

__END__

=head1 NAME

MOX::Collect::Rules - the table of known run-time loads

=head1 SYNOPSIS

    my $rules = MOX::Collect::Rules->load('known-loads.rules');
    my @actions = ($rules->always, $rules->for_module('Encode'), $rules->for_source($code, 'Foo/Bar.pm'));

=cut
