package MOX::Collect::Scan;
# The source scan: the modules and files a Perl text names for loading, as
# far as they can be seen without running it.
use strict;
use warnings;
use Exporter 'import';

our @EXPORT_OK = qw(code_of references module_file file_module);

my $name = qr/[A-Za-z_]\w*(?:::\w+)*/;
# What may follow a module name after use/no/require: a version, an import
# list, the end of the statement or of a block, or a logical operator.
my $after = qr/(?=\s*(?:;|\(|\)|\}|,|qw\b|q\b|['"]|v?\d|-|\+|=>|\z|(?:or|and|if|unless)\b))/;
my @loader_functions = qw(load load_class try_load_class load_optional_class load_first_existing_class
                          use_module require_module use_package_optimistically is_module_installed);

# "Foo::Bar" <-> "Foo/Bar.pm"
sub module_file { (my $f = "$_[0].pm") =~ s{::}{/}g; $f }
sub file_module { my ($f) = @_; return unless $f =~ /\.pm\z/; $f =~ s/\.pm\z//; $f =~ s{/}{::}g; $f }

# The text the interpreter compiles: documentation blocks, whole-line
# comments and everything after __END__ or __DATA__ removed.
sub code_of {
    my ($text) = @_;
    my ($in_pod, @code) = (0);
    for my $line (split /\n/, $text) {
        last if !$in_pod && $line =~ /^__(?:END|DATA)__\s*$/;
        if ($in_pod) { $in_pod = 0 if $line =~ /^=cut\b/; next }
        if ($line =~ /^=[A-Za-z]/) { $in_pod = $line !~ /^=cut\b/; next }
        next if $line =~ /^\s*#/;
        push @code, $line;
    }
    return join "\n", @code, '';
}

# The files (relative names such as "Foo/Bar.pm") that a source text loads
# by a name written in it.
sub references {
    my ($text) = @_;
    my $code = code_of($text);
    my %files;
    my $add = sub {
        for my $m (@_) {
            next if !defined $m || $m =~ /^(?:v\d*|qw?|qq|__\w+__)\z/ || $m =~ /::\z/;
            $files{ module_file($m) } = 1;
        }
    };
    # use/no/require Module (also inside eval strings)
    $add->($1) while $code =~ /(?<![\w\$\@%&>:\-])(?:use|no|require)\s+($name)$after/g;
    $files{$1} = 1 while $code =~ /(?<![\w\$\@%&>:\-])(?:require|do)\s*\(?\s*['"]([\w\/.\-]+\.p[lm])['"]/g;
    # use parent / use base lists (not with -norequire)
    while ($code =~ /\buse\s+(?:parent|base)\s+([^;]*);/g) {
        my $list = $1;
        next if $list =~ /-norequire/;
        $add->(grep { /^$name\z/ } $list =~ /($name)/g) for 1;
    }
    # use if CONDITION, Module => ...
    $add->('if') if $code =~ /\buse\s+if\b/;
    $add->($1) while $code =~ /\buse\s+if\s+[^;]*?,\s*['"]?($name)['"]?\s*(?:=>|,|;|\))/g;
    # literal names passed to the usual loader functions
    my $loaders = join '|', @loader_functions;
    $add->($1) while $code =~ /(?<![\w\$>])(?:\w+::)*(?:$loaders)\s*\(?\s*['"]($name)['"]/g;
    return sort keys %files;
}

1;

__END__

=head1 NAME

MOX::Collect::Scan - modules a source text loads by name

=head1 SYNOPSIS

    my @files = MOX::Collect::Scan::references($text);   # ("Foo/Bar.pm", ...)

=cut
