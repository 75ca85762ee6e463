import './ScreenPlaceholder.css';

/** The stand-in of a screen that is not built yet. */
export function ScreenPlaceholder({ id, title, text }: { id: string; title: string; text: string }) {
  return (
    <div className="screen-placeholder" data-placeholder={id}>
      <h1>{title}</h1>
      <p>{text}</p>
    </div>
  );
}
